// The host version probe: the properties file's rewrite, and the main window's probe run end
// to end with the real extractor on real jars.
#include "app/Form1.h"
#include "extract/HostProbe.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/StandInExtractor.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"
#include "ui/AutoSizeLabel.h"
#include "ui/QtChinese.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(QList<ExtractorLauncher::Outcome>)
Q_DECLARE_METATYPE(QList<HostProbe::Unreadable>)

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestHostProbe : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(installQtChinese());
        qputenv("TQCN_UPDATE_URL", "http://127.0.0.1:9");
    }

    void versionSectionKeepsTheBytes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::newRow("ordinary") << QByteArray("org.kestova.terraquill.version=2.4.1\n"
                                                "org.kestova.terraquill.build=20261120093000\n")
                                  << "2.4.1"
                                  << "20261120093000";
        QTest::newRow("no final line break") << QByteArray("org.kestova.terraquill.version=2.4.1\r\n"
                                                           "org.kestova.terraquill.build=20261120093000")
                                             << "2.4.1"
                                             << "20261120093000";
        QTest::newRow("empty member") << QByteArray() << ""
                                      << "";
        QTest::newRow("keys missing") << QByteArray("# nothing here\nother=1\n") << ""
                                      << "";
        QTest::newRow("empty build") << QByteArray("org.kestova.terraquill.version=2.4.1\n"
                                                   "org.kestova.terraquill.build=\n")
                                     << "2.4.1"
                                     << "";
        QTest::newRow("bytes of another code page kept")
            << QByteArray(
                   "#\xb0\xe6\xb1\xbe\norg.kestova.terraquill.version=3.0\norg.kestova.terraquill.build=7\n")
            << "3.0"
            << "7";
    }
    void versionSectionKeepsTheBytes()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, version);
        QFETCH(QString, build);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("org.kestova.terraquill.properties"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        QString error;
        QVERIFY2(HostProbe::addVersionSection(path, &error), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("[Version]\r\n") + content);
        const HostProbe::HostVersion host = HostProbe::read(path);
        QCOMPARE(host.version, version);
        QCOMPARE(host.build, build);
    }

    void readExtracted()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("org.kestova.terraquill.properties"));
        QVERIFY(!HostProbe::readExtracted(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(FakeInstallation::properties(QStringLiteral("3.1"), QStringLiteral("99")));
        file.close();
        const std::optional<HostProbe::HostVersion> host = HostProbe::readExtracted(path);
        QVERIFY(host);
        QCOMPARE(host->version, QStringLiteral("3.1"));
        QCOMPARE(host->build, QStringLiteral("99"));
        QVERIFY(readAll(path).startsWith("[Version]\r\n"));
    }

    void missingFileIsAnError()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!HostProbe::addVersionSection(dir.filePath(QStringLiteral("none")), &error));
        QVERIFY(!error.isEmpty());
    }

    void probeShowsTheInstalledVersion_data()
    {
        QTest::addColumn<QByteArray>("properties");
        QTest::addColumn<QString>("shown");
        QTest::newRow("version and build")
            << FakeInstallation::properties(QStringLiteral("2.4.1"), QStringLiteral("20261120093000"))
            << "2.4.1(20261120093000)";
        QTest::newRow("no final line break")
            << QByteArray("org.kestova.terraquill.build=42\norg.kestova.terraquill.version=1.9") << "1.9(42)";
        QTest::newRow("keys missing") << QByteArray("Main-Class: x\n") << "()";
    }
    void probeShowsTheInstalledVersion()
    {
        QFETCH(QByteArray, properties);
        QFETCH(QString, shown);
        FakeInstallation install;
        QVERIFY(install.writeCoreLibrary(properties));
        Form1 window(install.folder());
        QVERIFY(window.load());
        auto* label = window.findChild<QLabel*>(QStringLiteral("Label3"));
        auto* timer = window.findChild<QTimer*>(QStringLiteral("Timer1"));
        QCOMPARE(label->text(), QStringLiteral("00.00.00(00000000000000)"));
        // What each tick left in the label, read right after it: a loaded machine may run two ticks
        // between two looks at the label.
        QStringList afterTicks;
        connect(timer, &QTimer::timeout, label, [&] { afterTicks << label->text(); });

        // The first tick finds no file yet: the extractor has only just been started.
        QTRY_VERIFY_WITH_TIMEOUT(!afterTicks.isEmpty(), 3000);
        QCOMPARE(afterTicks.first(), QStringLiteral("正在检测版本.."));
        QVERIFY(QFileInfo(install.paths().extractorFile()).isFile());
        QVERIFY(QFileInfo(install.paths().extractorFile()).isExecutable());
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), shown, 5000);
        QVERIFY(!timer->isActive());
        QCOMPARE(label->width(), AutoSizeLabel::widthPx(label->font(), shown));
        const int open = shown.indexOf(u'(');
        QCOMPARE(window.records().get_version, shown.left(open));
        QCOMPARE(window.records().get_build, shown.mid(open + 1, shown.size() - open - 2));
        QVERIFY(readAll(install.paths().propertiesFile()).startsWith("[Version]\r\n") ||
                readAll(install.paths().propertiesFile()) == properties);
    }

    void extractorWrittenOnceAndKept()
    {
        FakeInstallation install;
        Form1 window(install.folder());
        QVERIFY(window.load());
        const InstallPaths paths = install.paths();
        // Started without an archive: the extractor is still written out, nothing is started.
        window.decompress(install.folder() + QStringLiteral("/none.jar"),
                          InstallPaths::propertiesMemberName(), paths.workingFolder());
        QVERIFY(QFileInfo(paths.extractorFile()).isFile());
        QVERIFY(!QFileInfo::exists(paths.propertiesFile()));
        const QDateTime written = QFileInfo(paths.extractorFile()).lastModified();
        QTest::qWait(50);
        window.decompress(paths.coreLibrary(), InstallPaths::propertiesMemberName(), paths.workingFolder());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(paths.propertiesFile()).isFile(), 3000);
        QCOMPARE(QFileInfo(paths.extractorFile()).lastModified(), written);
    }

    // A failure that the probe would meet on every tick is told once; it is told again only
    // after an extraction has been started since.
    void failureToldOnce_data()
    {
        using O = ExtractorLauncher::Outcome;
        QTest::addColumn<QList<O>>("outcomes");
        QTest::addColumn<QList<bool>>("shown");
        QTest::newRow("start fails every tick")
            << QList<O>{O::StartFailed, O::StartFailed, O::StartFailed} << QList<bool>{true, false, false};
        QTest::newRow("write fails every tick")
            << QList<O>{O::WriteFailed, O::WriteFailed} << QList<bool>{true, false};
        QTest::newRow("started in between")
            << QList<O>{O::StartFailed, O::StartFailed, O::Started, O::StartFailed, O::StartFailed}
            << QList<bool>{true, false, false, true, false};
        QTest::newRow("a missing archive starts nothing")
            << QList<O>{O::StartFailed, O::SourceMissing, O::StartFailed} << QList<bool>{true, false, false};
        QTest::newRow("write then start failure")
            << QList<O>{O::WriteFailed, O::StartFailed} << QList<bool>{true, false};
        QTest::newRow("started only") << QList<O>{O::Started, O::Started} << QList<bool>{false, false};
    }
    void failureToldOnce()
    {
        QFETCH(QList<ExtractorLauncher::Outcome>, outcomes);
        QFETCH(QList<bool>, shown);
        HostProbe::FailureNotice notice;
        QList<bool> got;
        for (const ExtractorLauncher::Outcome outcome : outcomes)
            got << notice.shouldShow(outcome);
        QCOMPARE(got, shown);
    }

    // A core library the version cannot be read from: the version line says why beside the waiting
    // text, the log says it once, whoever waits for the probe goes on with no version, and the
    // ticks go on, so that the repaired library is read.
    void unreadableLibrary_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("logged");
        QTest::newRow("not a zip") << "not a zip"
                                   << "正在检测版本..（核心库损坏）"
                                   << "版本检测：无法读取版本，核心库已损坏或不是 zip 压缩包：";
        QTest::newRow("zip without the member") << "no member"
                                                << "正在检测版本..（无版本信息）"
                                                << "版本检测：无法读取版本，核心库中没有版本属性文件：";
        QTest::newRow("library gone after start") << "gone"
                                                  << "正在检测版本..（缺少核心库）"
                                                  << "版本检测：无法读取版本，核心库不存在：";
    }
    void unreadableLibrary()
    {
        QFETCH(QString, breakage);
        QFETCH(QString, shown);
        QFETCH(QString, logged);
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        if (breakage == u"not a zip")
            QVERIFY(install.writeFile(QStringLiteral("lib/TQCore.jar"), "PK but not really a zip"));
        else if (breakage == u"no member")
            QVERIFY(ZipMaker()
                        .addFile(QStringLiteral("META-INF/MANIFEST.MF"), "Main-Class: x\n")
                        .write(paths.coreLibrary()));
        Form1 window(install.folder());
        ModalAnswerer answerer;
        QVERIFY(window.load());
        if (breakage == u"gone")
            QVERIFY(QFile::remove(paths.coreLibrary()));
        auto* label = window.findChild<QLabel*>(QStringLiteral("Label3"));
        auto* timer = window.findChild<QTimer*>(QStringLiteral("Timer1"));
        QStringList afterTicks;
        connect(timer, &QTimer::timeout, label, [&] { afterTicks << label->text(); });

        QTRY_COMPARE_WITH_TIMEOUT(label->text(), shown, 10000);
        QVERIFY(!label->toolTip().isEmpty());
        QCOMPARE(window.records().get_version, QString());
        QCOMPARE(window.records().get_build, QString());
        // Ticks go on without a word more, and the line keeps the cause.
        const qsizetype ticks = afterTicks.size();
        QTRY_VERIFY_WITH_TIMEOUT(afterTicks.size() >= ticks + 3, 10000);
        QCOMPARE(afterTicks.mid(ticks), QStringList(afterTicks.size() - ticks, shown));
        QVERIFY(timer->isActive());
        QCOMPARE(readAll(paths.logFile()).count(logged.toUtf8()), 1);
        QCOMPARE(answerer.texts(), QStringList());

        // After an installation the probe is asked again: a click waiting for it goes on once the
        // library is found unreadable again, as with a version not known.
        window.restartHostProbe();
        bool released = false;
        QObject context;
        window.afterHostProbe(&context, [&] { released = true; });
        QTRY_VERIFY_WITH_TIMEOUT(released, 10000);
        QCOMPARE(label->text(), shown);
        QCOMPARE(window.records().get_build, QString());

        // Repaired: read as any other.
        QVERIFY(install.writeCoreLibrary(FakeInstallation::properties(FakeInstallation::defaultVersion(),
                                                                      FakeInstallation::defaultBuild())));
        const QString version =
            FakeInstallation::defaultVersion() + u'(' + FakeInstallation::defaultBuild() + u')';
        QTRY_COMPARE_WITH_TIMEOUT(label->text(), version, 10000);
        QVERIFY(!timer->isActive());
        QCOMPARE(label->toolTip(), QString());
        QCOMPARE(window.records().get_build, FakeInstallation::defaultBuild());
    }

    // The probe's findings over its ticks: each is logged when it first comes or changes.
    void findingsLoggedWhenNew_data()
    {
        using U = HostProbe::Unreadable;
        QTest::addColumn<QList<U>>("findings");
        QTest::addColumn<QList<bool>>("news");
        QTest::newRow("the same every tick")
            << QList<U>{U::LibraryDamaged, U::LibraryDamaged, U::LibraryDamaged}
            << QList<bool>{true, false, false};
        QTest::newRow("a different cause") << QList<U>{U::LibraryDamaged, U::MemberMissing, U::MemberMissing}
                                           << QList<bool>{true, true, false};
        QTest::newRow("the same after a read")
            << QList<U>{U::LibraryDamaged, U::None, U::LibraryDamaged} << QList<bool>{true, false, true};
    }
    void findingsLoggedWhenNew()
    {
        QFETCH(QList<HostProbe::Unreadable>, findings);
        QFETCH(QList<bool>, news);
        HostProbe::Findings standing;
        QList<bool> got;
        for (const HostProbe::Unreadable finding : findings) {
            if (finding == HostProbe::Unreadable::None) {
                standing.forget();
                got << false;
            } else {
                got << standing.found(finding);
            }
        }
        QCOMPARE(got, news);
    }

    // An install folder where the extractor cannot be run (a noexec mount or an antivirus, for
    // one): the main window says so once, with what it means beside the fixed notice, logs the
    // reason, shows beside the probe's waiting text that the check failed, keeps retrying quietly
    // and can be used and closed meanwhile.
    void extractorThatCannotStart()
    {
        FakeInstallation install;
        const InstallPaths paths = install.paths();
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString started = scratch.filePath(QStringLiteral("started"));
        Form1 window(install.folder());
        QVERIFY(window.load());
        // Something that is not a program stands where the extractor belongs: it is used as it is.
        QVERIFY(install.writeFile(QStringLiteral("tqcn/WinRAR.exe"), "not a program"));
        QFile(paths.extractorFile()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);

        ModalAnswerer answerer;
        // The message is left open for a while, as a user would: the ticks that come due
        // meanwhile must not open another one over it.
        answerer.setAnswerDelay(1500);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 5000);
        const QString cannotRun = QStringLiteral("未检测到WINRAR！\r\n\r\n本程序自带的解压程序无法运行，"
                                                 "可能被杀毒软件拦截了。请在杀毒软件中允许本程序后重试。");
        QCOMPARE(answerer.seen().first().text, cannotRun);
        QCOMPARE(answerer.seen().first().icon, QMessageBox::NoIcon);
        // Several more ticks fail to start it: no further message.
        QTest::qWait(4000);
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("Label3"))->text(),
                 QStringLiteral("正在检测版本..（检测失败）"));
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer1"))->isActive());
        QFile log(paths.logFile());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logged = QString::fromUtf8(log.readAll());
        QCOMPARE(logged.count(QStringLiteral("版本检测：解压程序无法运行：")), 1);

        // Now it starts, but extracts nothing ...
        StandInExtractor standIn(paths.extractorFile(), scratch.filePath(QStringLiteral("steps")));
        QVERIFY(standIn.install({QStringLiteral("touch ") + started, QStringLiteral("exit 1")}));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 3000);
        QCOMPARE(answerer.seen().size(), 1);
        // ... and then cannot be started again: that is told once more. (A running program's file
        // cannot be replaced on Windows: the write is retried until the stand-in has ended.)
        QTRY_VERIFY_WITH_TIMEOUT(install.writeFile(QStringLiteral("tqcn/WinRAR.exe"), "not a program"), 3000);
        QFile(paths.extractorFile()).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 5000);
        QCOMPARE(answerer.seen().last().text, cannotRun);
        QTest::qWait(2500);
        QCOMPARE(answerer.seen().size(), 2);
        QCOMPARE(answerer.mostOpenAtOnce(), 1);
        QCOMPARE(window.findChild<QLabel*>(QStringLiteral("Label3"))->text(),
                 QStringLiteral("正在检测版本..（检测失败）"));
        QVERIFY(window.close());
    }
};

TQCN_TEST_MAIN(TestHostProbe)
#include "tst_host_probe.moc"
