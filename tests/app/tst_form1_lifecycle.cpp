// The main window's start and close sequences, in temporary host installations.
#include "app/Form1.h"
#include "core/AppInfo.h"
#include "extract/ExtractorLauncher.h"
#include "extract/tool/StagedInstall.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/FileTree.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/ZipMaker.h"
#include "ui/QtChinese.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer3"))->isActive());
        QCOMPARE(window.findChild<QTimer*>(QStringLiteral("Timer1"))->interval(), 1000);
        QCOMPARE(window.findChild<QTimer*>(QStringLiteral("Timer2"))->interval(), 500);

        for (const QString& file : paths.temporaryFiles())
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
        QCOMPARE(filesBelow(paths.workingFolder()),
                 (QStringList{QStringLiteral("1.0/"), QStringLiteral("1.0/2026.zip"), QStringLiteral("lock"),
                              QStringLiteral("notes.txt")}));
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
        const QString real = scratch.filePath(QStringLiteral("real-extractor"));
        const QString started = scratch.filePath(QStringLiteral("started"));
        QString error;
        QVERIFY2(ExtractorLauncher::writeExtractorIfMissing(real, &error), qPrintable(error));
        {
            Form1 window(install.folder());
            QVERIFY(window.load());
            // Before the probe's first tick: an extractor that takes a second to get going.
            QVERIFY(install.writeFile(QStringLiteral("tqcn/WinRAR.exe"),
                                      "#!/bin/sh\n: > '" + QFile::encodeName(started) + "'\nsleep 1\nexec '" +
                                          QFile::encodeName(real) + "' \"$@\"\n"));
            QVERIFY(QFile::setPermissions(paths.extractorFile(), QFile::permissions(real)));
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
            QVERIFY(install.writeFile(QStringLiteral("tqcn/WinRAR.exe"),
                                      "#!/bin/sh\nsleep 2\n: > '" + QFile::encodeName(ended) + "'\n"));
            QVERIFY(QFile::setPermissions(paths.extractorFile(), QFileDevice::ReadOwner |
                                                                     QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner));
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const ExtractorLauncher::Launch launch = window.startExtractor(package, install.folder());
            QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::Started);

            QTimer::singleShot(700, &window, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    for (const QLabel* label : widget->findChildren<QLabel*>()) {
                        if (widget->isVisible() && label->text() == QStringLiteral("正在完成安装，请稍候…"))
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
        QVERIFY(!QFileInfo::exists(paths.coreLibrary()));

        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY2(window.load(), qPrintable(answerer.texts().join(u'|')));
        QCOMPARE(answerer.texts(), QStringList());
        QFile core(paths.coreLibrary());
        QVERIFY(core.open(QIODevice::ReadOnly));
        QCOMPARE(core.readAll(), hostLibrary);
        QVERIFY(!QFileInfo::exists(install.folder() + QStringLiteral("/lang")));
        QVERIFY(!QFileInfo::exists(paths.workingFolder() + QStringLiteral("journal")));
        QFile logFile(paths.logFile());
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(logFile.readAll()).contains(QStringLiteral("恢复：上次中断的安装已撤销")));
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

QTEST_MAIN(TestForm1Lifecycle)
#include "tst_form1_lifecycle.moc"
