// The main window's start and close sequences, in temporary host installations.
#include "app/Form1.h"
#include "app/Lifecycle.h"
#include "core/AppInfo.h"
#include "extract/ExtractorLauncher.h"
#include "extract/tool/StagedInstall.h"
#include "install/SafeInstall.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/FileTree.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/StandInExtractor.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"
#include "ui/QtChinese.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sstream>

namespace {} // namespace

class TestForm1Lifecycle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        AppInfo::identifyApplication(); // as at start: message boxes take their title from it
        QVERIFY(installQtChinese());
        // Nothing answers on this port: the manifest fetch fails quietly.
        qputenv("TQCN_UPDATE_URL", "http://127.0.0.1:9");
    }

    void refusal_data()
    {
        QTest::addColumn<bool>("launcher");
        QTest::addColumn<bool>("coreLibrary");
        QTest::addColumn<bool>("launcherIsFolder");
        QTest::newRow("library missing") << true << false << false;
        QTest::newRow("launcher missing") << false << true << false;
        QTest::newRow("both missing") << false << false << false;
        QTest::newRow("launcher is a folder") << false << true << true;
    }
    void refusal()
    {
        QFETCH(bool, launcher);
        QFETCH(bool, coreLibrary);
        QFETCH(bool, launcherIsFolder);
        FakeInstallation install(FakeInstallation::Parts{launcher, coreLibrary});
        QVERIFY(install.isValid());
        if (launcherIsFolder)
            QVERIFY(QDir().mkdir(install.paths().launcher()));
        // A stale file from an earlier run must not be touched when the updater refuses.
        QVERIFY(install.writeFile(QStringLiteral("stale/tq.ini"), "x"));
        const QStringList before = filesBelow(install.folder());

        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY(!window.load());
        QCOMPARE(answerer.seen().size(), 1);
        const ModalAnswerer::Seen& box = answerer.seen().first();
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, AppInfo::programTitle());
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.text,
                 QStringLiteral("请将本程序放在Terraquill安装目录下启动！\r\n\r\n如有疑问请加QQ群：") +
                     AppInfo::supportGroupNumber() + QStringLiteral("咨询"));
        QCOMPARE(box.buttonTexts, QStringList{QStringLiteral("确定")});

        QVERIFY(!window.isVisible());
        QCOMPARE(filesBelow(install.folder()), before);
        QVERIFY(!window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QVERIFY(!window.findChild<QTimer*>(QStringLiteral("Timer3"))->isActive());
    }

    void startSequence()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        // Left over from a run that was stopped from outside, beside things that must stay.
        for (const QString& file : paths.temporaryFiles())
            QVERIFY(install.writeFile(QStringLiteral("tqcn/") + QFileInfo(file).fileName(), "old"));
        QVERIFY(install.writeFile(QStringLiteral("tqcn/1.0/2026.zip"), "package"));
        QVERIFY(install.writeFile(QStringLiteral("tqcn/notes.txt"), "mine"));

        Form1 window(install.folder() + u'/');
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer2"))->isActive());
        QVERIFY(window.load());

        QCOMPARE(window.windowTitle(), QStringLiteral("TerraQuill汉化更新程序1.0.3"));
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("Label8"))->text(), QStringLiteral("1.0.3"));
        const auto* text1 = window.findChild<QLineEdit*>(QStringLiteral("Text1"));
        QCOMPARE(text1->text(), QDir::toNativeSeparators(install.folder()));
        QCOMPARE(window.installFolder(), install.folder());
        QVERIFY(!text1->isEnabled());
        QVERIFY(!window.findChild<QPushButton*>(QStringLiteral("Command1"))->isEnabled());
        // The probe once the (background) recovery has found nothing to do.
        QTRY_VERIFY(window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QCOMPARE(window.writeRefusal(), QString());
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer3"))->isActive());
        QCOMPARE(window.findChild<QTimer*>(QStringLiteral("Timer1"))->interval(), 1000);
        QCOMPARE(window.findChild<QTimer*>(QStringLiteral("Timer2"))->interval(), 500);

        for (const QString& file : paths.temporaryFiles())
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
        QCOMPARE(filesBelow(paths.workingFolder()),
                 (QStringList{QStringLiteral("1.0/"), QStringLiteral("1.0/2026.zip"), QStringLiteral("lock"),
                              QStringLiteral("notes.txt"), QStringLiteral("updater.lock")}));
    }

    void createsWorkingFolder()
    {
        FakeInstallation install;
        QVERIFY(!QFileInfo::exists(install.paths().workingFolder()));
        Form1 window(install.folder());
        QVERIFY(window.load());
        QVERIFY(QFileInfo(install.paths().workingFolder()).isDir());
    }

    void workingFolderBlockedByAFile()
    {
        FakeInstallation install;
        QVERIFY(install.writeFile(QStringLiteral("tqcn"), "not a folder"));
        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY(!window.load());
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY(answerer.seen().first().text.contains(QStringLiteral("无法创建工作目录")));
        QVERIFY(!window.findChild<QTimer*>(QStringLiteral("Timer3"))->isActive());
    }

    void closeSequence()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        {
            Form1 window(install.folder());
            QVERIFY(window.load());
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            for (const QString& file : paths.temporaryFiles())
                QVERIFY(install.writeFile(QStringLiteral("tqcn/") + QFileInfo(file).fileName(), "new"));
            QVERIFY(install.writeFile(QStringLiteral("tqcn/1.0/2026.zip"), "package"));
            QVERIFY(window.close());
            QVERIFY(!window.findChild<QTimer*>(QStringLiteral("Timer2"))->isActive());
        }
        for (const QString& file : paths.temporaryFiles())
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
        QVERIFY(QFileInfo(paths.workingFolder()).isDir());
        QVERIFY(QFileInfo(paths.packageFile(QStringLiteral("1.0"), QStringLiteral("2026"))).isFile());
    }

    // The version probe's extraction may still be running when the window closes. The close
    // sequence lets it end first, so that the file it writes is removed with the others.
    void closeWaitsForTheProbesExtraction()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString real = scratch.filePath(QStringLiteral("real-extractor.exe"));
        const QString started = scratch.filePath(QStringLiteral("started"));
        QString error;
        QVERIFY2(ExtractorLauncher::writeExtractorIfMissing(real, &error), qPrintable(error));
        {
            Form1 window(install.folder());
            QVERIFY(window.load());
            // Before the probe's first tick: an extractor that takes a second to get going.
            StandInExtractor standIn(paths.extractorFile(), scratch.filePath(QStringLiteral("steps")));
            QVERIFY(standIn.install({QStringLiteral("touch ") + started, QStringLiteral("sleep 1000"),
                                     QStringLiteral("run ") + real}));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 3000);
            QVERIFY(!QFileInfo::exists(paths.propertiesFile()));

            QVERIFY(window.close());
        }
        // Long enough for an extraction left running to have written its file.
        QTest::qWait(2500);
        for (const QString& file : paths.temporaryFiles())
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
        // Nothing but the log, which the manifest fetch writes and which is kept between runs, and
        // the lock file (a lock file is never removed: another run may be about to lock it).
        QStringList left = filesBelow(paths.workingFolder());
        left.removeAll(QStringLiteral("updater.log"));
        left.removeAll(QStringLiteral("lock"));
        left.removeAll(QStringLiteral("updater.lock"));
        QCOMPARE(left, QStringList());
    }

    // Closing while an installation's extractor runs: a small notice says why closing takes a
    // moment, and the extractor runs to its end (it is never stopped).
    void closeWaitsForAnInstallWithANotice()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString ended = scratch.filePath(QStringLiteral("ended"));
        const QString package = scratch.filePath(QStringLiteral("package.zip"));
        QVERIFY(ZipMaker().addFile(QStringLiteral("lang/zh_CN.properties"), "a=b").write(package));
        bool noticeSeen = false;
        {
            Form1 window(install.folder());
            QVERIFY(window.load());
            StandInExtractor standIn(paths.extractorFile(), scratch.filePath(QStringLiteral("steps")));
            QVERIFY(standIn.install({QStringLiteral("sleep 2000"), QStringLiteral("touch ") + ended}));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const ExtractorLauncher::Launch launch = window.startExtractor(package, install.folder());
            QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::Started);

            QTimer::singleShot(700, &window, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    for (const QLabel* label : widget->findChildren<QLabel*>()) {
                        if (widget->isVisible() && label->text() == QStringLiteral("正在完成安装，请稍候……"))
                            noticeSeen = true;
                    }
                }
            });
            QVERIFY(window.close());
            QVERIFY(QFileInfo::exists(ended));
        }
        QVERIFY(noticeSeen);
    }

    // An installation killed half-way through its commit is undone before the window starts its
    // probe: the host's files are exactly as before it, and the log says so.
    void startUndoesAnInterruptedInstall()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QVERIFY(QDir().mkpath(paths.workingFolder()));
        const QByteArray hostLibrary = [&] {
            QFile file(paths.coreLibrary());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QTemporaryDir scratch;
        const QString package = scratch.filePath(QStringLiteral("package.zip"));
        QVERIFY(ZipMaker()
                    .addFile(QStringLiteral("lang/zh_CN.properties"), "a=b")
                    .addFile(QStringLiteral("lib/TQCore.jar"), "new core")
                    .write(package));
        std::ostringstream log;
        tqcn_extract::StagedInstall killed(install.folder().toStdString(),
                                           QDir::cleanPath(paths.workingFolder()).toStdString(), log);
        killed.setObserver([](const std::string& step) { return step != "put lib/TQCore.jar"; });
        QCOMPARE(killed.install(package.toStdString()).result,
                 tqcn_extract::StagedInstall::Result::Abandoned);
        QVERIFY(QFileInfo::exists(paths.workingFolder() + QStringLiteral("journal")));
        // Half-way: the language file is in place, the core library not yet replaced.
        QVERIFY(QFileInfo::exists(install.folder() + QStringLiteral("/lang/zh_CN.properties")));

        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY2(window.load(), qPrintable(answerer.texts().join(u'|')));
        QTRY_VERIFY(window.writeRefusal().isEmpty());
        QCOMPARE(answerer.texts().size(), 1); // that it was undone (tellsWhatTheRecoveryDid)
        QFile core(paths.coreLibrary());
        QVERIFY(core.open(QIODevice::ReadOnly));
        QCOMPARE(core.readAll(), hostLibrary);
        QVERIFY(!QFileInfo::exists(install.folder() + QStringLiteral("/lang")));
        QVERIFY(!QFileInfo::exists(paths.workingFolder() + QStringLiteral("journal")));
        QFile logFile(paths.logFile());
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(logFile.readAll()).contains(QStringLiteral("恢复：上次中断的安装已撤销")));
    }

    // After the start-up recovery the player hears once what became of the interrupted run: undone,
    // or finished; nothing when there was nothing to recover.
    void tellsWhatTheRecoveryDid_data()
    {
        QTest::addColumn<QString>("killedAt"); // empty: no run was killed
        QTest::addColumn<QStringList>("told");
        QTest::newRow("killed while putting files in place")
            << "put lib/TQCore.jar"
            << QStringList{QStringLiteral("上次的汉化安装或还原没有完成就被中断了，本程序已将它撤销，"
                                          "游戏文件与那次操作之前相同。\r\n\r\n"
                                          "如仍需要，请点击“更新汉化”重新安装汉化或还原原版。")};
        QTest::newRow("killed while filing the originals")
            << "index"
            << QStringList{QStringLiteral("上次的汉化安装或还原在收尾时被中断了，本程序已替它做完，"
                                          "所有文件都已就位。\r\n\r\n无需重新操作。")};
        QTest::newRow("nothing to recover") << "" << QStringList();
    }
    void tellsWhatTheRecoveryDid()
    {
        QFETCH(QString, killedAt);
        QFETCH(QStringList, told);
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QVERIFY(QDir().mkpath(paths.workingFolder()));
        if (!killedAt.isEmpty()) {
            QTemporaryDir scratch;
            const QString package = scratch.filePath(QStringLiteral("package.zip"));
            const QString core = scratch.filePath(QStringLiteral("TQCore.jar"));
            QVERIFY(ZipMaker()
                        .addFile(InstallPaths::propertiesMemberName(),
                                 FakeInstallation::properties(QStringLiteral("2.4.1"), QStringLiteral("cn")))
                        .write(core));
            QFile coreFile(core);
            QVERIFY(coreFile.open(QIODevice::ReadOnly));
            QVERIFY(ZipMaker()
                        .addFile(QStringLiteral("lang/zh_CN.properties"), "a=b")
                        .addFile(QStringLiteral("lib/TQCore.jar"), coreFile.readAll())
                        .write(package));
            std::ostringstream log;
            tqcn_extract::StagedInstall killed(install.folder().toStdString(),
                                               QDir::cleanPath(paths.workingFolder()).toStdString(), log);
            const std::string stop = killedAt.toStdString();
            killed.setObserver([&](const std::string& step) { return step != stop; });
            QCOMPARE(killed.install(package.toStdString()).result,
                     tqcn_extract::StagedInstall::Result::Abandoned);
            QVERIFY(SafeInstall::interrupted(paths));
        }

        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY(window.load());
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(window.writeRefusal().isEmpty(), 30000);
        QCOMPARE(answerer.texts(), told);
        QVERIFY(!SafeInstall::interrupted(paths));
        // The files are as told: the probe reads the new core library only where the run was finished.
        const QString build = killedAt == u"index" ? QStringLiteral("cn") : FakeInstallation::defaultBuild();
        QTRY_COMPARE_WITH_TIMEOUT(window.findChild<QLabel*>(QStringLiteral("Label3"))->text(),
                                  QStringLiteral("2.4.1(%1)").arg(build), 10000);
        QCOMPARE(answerer.texts(), told);
        QVERIFY(window.close());
    }

    // A killed install of 3,000 files: the window maps at once and says that it recovers, the
    // recovery runs beside it, and the probe starts once the host's files are whole again.
    void startRecoveryKeepsTheWindowMapping()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QVERIFY(QDir().mkpath(paths.workingFolder()));
        for (int i = 0; i < 3000; ++i)
            QVERIFY(install.writeFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 40).arg(i), "host"));
        const InstallationTree before = installationTree(install.folder());
        QTemporaryDir scratch;
        const QString package = scratch.filePath(QStringLiteral("package.zip"));
        ZipMaker zip;
        for (int i = 0; i < 3000; ++i)
            zip.addFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 40).arg(i), "cn");
        QVERIFY(zip.write(package));
        std::ostringstream log;
        tqcn_extract::StagedInstall killed(install.folder().toStdString(),
                                           QDir::cleanPath(paths.workingFolder()).toStdString(), log);
        killed.setObserver([](const std::string& step) { return step != "commit mark"; });
        QCOMPARE(killed.install(package.toStdString()).result,
                 tqcn_extract::StagedInstall::Result::Abandoned);

        ModalAnswerer answerer; // the notice that the run was undone
        QElapsedTimer clock;
        clock.start();
        Form1 window(install.folder());
        QVERIFY(window.load());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const qint64 mappedMs = clock.elapsed();
        qInfo("window mapped %lld ms after start with 3000 files to recover",
              static_cast<long long>(mappedMs));
        QVERIFY2(mappedMs < 1000, qPrintable(QString::number(mappedMs)));
        if (!window.writeRefusal().isEmpty()) {
            QCOMPARE(window.findChild<QLabel*>(QStringLiteral("Label3"))->text(),
                     QStringLiteral("正在恢复上次未完成的安装……"));
            QVERIFY(!window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.writeRefusal().isEmpty(), 60000);
        qInfo("recovery done %lld ms after start", static_cast<long long>(clock.elapsed()));
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QCOMPARE(installationTree(install.folder()), before);
    }

    // What earlier runs left in tqcn/trash goes in the background, only once the window has been
    // seen and only by the updater that owns the installation; and again after each extractor run.
    void trashIsEmptiedOnceTheWindowIsSeen()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        const auto fillTrash = [&install](const QString& run) {
            for (int i = 0; i < 300; ++i) {
                if (!install.writeFile(
                        QStringLiteral("tqcn/trash/%1/assets/%2/f%3.lang").arg(run).arg(i % 7).arg(i), "old"))
                    return false;
            }
            return true;
        };
        const auto trashEmpty = [&paths] {
            return QDir(paths.trashFolder()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };
        QVERIFY(fillTrash(QStringLiteral("1-staging")));
#ifdef Q_OS_UNIX
        // POSIX only (QFile::link makes a shortcut file on Windows): a link out of the trash goes,
        // what it points to stays.
        QVERIFY(QFile::link(paths.coreLibrary(), paths.trashFolder() + QStringLiteral("/core-link")));
#endif
        const InstallationTree before = installationTree(install.folder() + QStringLiteral("/lib"));

        Form1 window(install.folder());
        QVERIFY(window.load());
        QTRY_VERIFY(window.writeRefusal().isEmpty()); // the recovery has ended
        QTest::qWait(200);
        QVERIFY(!trashEmpty()); // not before the window has been seen
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(trashEmpty(), 20000);
        QVERIFY(QFileInfo(paths.trashFolder()).isDir());
        QCOMPARE(installationTree(install.folder() + QStringLiteral("/lib")), before);
        // Logged once the emptier has ended, which may be a moment after the last entry went.
        const auto logged = [&paths] {
            QFile log(paths.logFile());
            return log.open(QIODevice::ReadOnly) &&
                   QString::fromUtf8(log.readAll())
                       .contains(QStringLiteral("清空回收文件夹 tqcn/trash：删除"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(logged(), 5000);

        // A second updater on the folder only shows: it leaves the trash alone.
        QVERIFY(fillTrash(QStringLiteral("2-restore")));
        {
            ModalAnswerer answerer;
            Form1 second(install.folder());
            QVERIFY(second.load());
            second.show();
            QVERIFY(QTest::qWaitForWindowExposed(&second));
            QTRY_COMPARE(answerer.texts(), QStringList{SafeInstall::otherUpdaterMessage()});
            QTest::qWait(300);
            QVERIFY(!trashEmpty());
            QVERIFY(second.close());
        }

        // An extractor run (here a restore with nothing to restore) is followed by an emptying.
        const ExtractorLauncher::Launch restore = window.startRestore();
        QVERIFY(restore.process);
        QTRY_VERIFY_WITH_TIMEOUT(trashEmpty(), 20000);
        QVERIFY(window.close());
    }

    // A second updater on the same folder says so, removes none of the first one's files and
    // writes nothing; once the first is gone it takes over.
    void secondUpdaterOnlyShows()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        auto first = std::make_unique<Form1>(install.folder());
        QVERIFY(first->load());
        QTRY_VERIFY(first->writeRefusal().isEmpty());
        QVERIFY(install.writeFile(QStringLiteral("tqcn/tq.ini"), "the first one's manifest"));

        {
            ModalAnswerer answerer;
            Form1 second(install.folder());
            QVERIFY(second.load());
            second.show();
            QVERIFY(QTest::qWaitForWindowExposed(&second));
            QTRY_COMPARE(answerer.texts(), QStringList{SafeInstall::otherUpdaterMessage()});
            QVERIFY(second.writeRefusal().contains(QStringLiteral("另一个汉化更新程序")));
            QVERIFY(first->writeRefusal().isEmpty());
            QVERIFY(QFileInfo::exists(paths.manifestFile()));
            QVERIFY(second.close());
            QVERIFY(QFileInfo::exists(paths.manifestFile()));
        }
        ModalAnswerer answerer;

        Form1 third(install.folder());
        QVERIFY(third.load());
        QVERIFY(!third.writeRefusal().isEmpty());
        first.reset(); // the first updater ends: its lock goes with it
        QTRY_VERIFY_WITH_TIMEOUT(third.writeRefusal().isEmpty(), 10000);
    }

    // An installation that does not end (a hung disk): closing waits with its notice up to its
    // limit, then asks; on Yes the extractor is stopped and the updater closes.
    void closeOffersToQuitAfterTheWaitLimit()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QTemporaryDir scratch;
        const QString package = scratch.filePath(QStringLiteral("package.zip"));
        QVERIFY(ZipMaker().addFile(QStringLiteral("lang/zh_CN.properties"), "a=b").write(package));
        Form1 window(install.folder());
        QVERIFY(window.load());
        StandInExtractor standIn(paths.extractorFile(), scratch.filePath(QStringLiteral("steps")));
        QVERIFY(standIn.install({QStringLiteral("sleep 60000")}));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const ExtractorLauncher::Launch launch = window.startExtractor(package, install.folder());
        QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::Started);
        window.setCloseWaitLimit(800);

        ModalAnswerer answerer({QMessageBox::No, QMessageBox::Yes});
        QElapsedTimer clock;
        clock.start();
        QVERIFY(window.close());
        const qint64 closedMs = clock.elapsed();
        QCOMPARE(answerer.seen().size(), 2); // asked, waited again, asked again
        QCOMPARE(answerer.texts().first(), Lifecycle::closeWaitQuestion(0));
        QVERIFY2(closedMs >= 1600 && closedMs < 10000, qPrintable(QString::number(closedMs)));
        QFile logFile(paths.logFile());
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(logFile.readAll()).contains(QStringLiteral("已按玩家的选择中止")));
    }

    void layout()
    {
        FakeInstallation install;
        Form1 window(install.folder());
        QVERIFY(window.load());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), QSize(500, 414));
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);

        // Auto-size labels: 6 px a Latin cell, 12 px a Chinese one.
        const auto label = [&](const char* name) {
            return window.findChild<QLabel*>(QString::fromLatin1(name));
        };
        QCOMPARE(label("Label14")->geometry().topLeft(), QPoint(0, 152));
        QCOMPARE(label("Label14")->width(), 36);
        QCOMPARE(label("Label15")->geometry().topLeft(), QPoint(40, 152));
        QCOMPARE(label("Label3")->width(), 144);
        QCOMPARE(label("Label8")->width(), 30);
        QCOMPARE(label("Label11")->text(), QStringLiteral("[程序更新]"));
        QVERIFY(label("Label11")->font().underline());
        QCOMPARE(label("Label14")->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QCOMPARE(label("Label15")->palette().color(QPalette::WindowText), QColor(255, 128, 0));
        QCOMPARE(label("Label11")->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        QVERIFY(!label("Image1")->pixmap().isNull());
        QCOMPARE(label("Image1")->pixmap().size(), QSize(500, 170));
        QVERIFY(!window.windowIcon().isNull());

        // Focus moves among the three enabled buttons only.
        auto* command2 = window.findChild<QPushButton*>(QStringLiteral("Command2"));
        auto* command3 = window.findChild<QPushButton*>(QStringLiteral("Command3"));
        auto* command4 = window.findChild<QPushButton*>(QStringLiteral("Command4"));
        QCOMPARE(command2->nextInFocusChain(), command3);
        QCOMPARE(command3->text(), QStringLiteral("ＴＱ官网"));
        QCOMPARE(command2->geometry(), QRect(280, 24, 65, 49));
        QVERIFY(command4->isEnabled());
    }
};

TQCN_TEST_MAIN(TestForm1Lifecycle)
#include "tst_form1_lifecycle.moc"
