// The localization update dialog end to end: a fake host installation, the update server on
// 127.0.0.1 with a real package, the real main window, the carried extractor as a real process
// and real message boxes.
//
// The dialog is opened the way the user opens it, with the main window's "更新汉化" button, which
// runs it modally with exec(). Each test therefore hands a script to Fixture::withDialog(); the
// script runs inside the dialog's event loop and clicks and checks from there.
#include "app/Form1.h"
#include "core/AppInfo.h"
#include "extract/tool/StagedInstall.h"
#include "install/Form3.h"
#include "platform/ChineseCodePage.h"
#include "platform/TransferMeter.h"
#include "tests/support/BrowserCatcher.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/FileTree.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"
#include "tests/support/UpdateDialogFixture.h"
#include "tests/support/ZipMaker.h"
#include "ui/QtChinese.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtMath>

#include <functional>
#include <memory>
#include <sstream>

using namespace UpdateDialogTest;

class TestForm3 : public QObject
{
    Q_OBJECT

    BrowserCatcher m_browser;
    const QStringList m_schemes{QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("javascript"),
                                QStringLiteral("file")};

private Q_SLOTS:
    void initTestCase()
    {
        AppInfo::identifyApplication(); // as at start: message boxes take their title from it
        QVERIFY(installQtChinese());
        for (const QString& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, &m_browser, "open");
    }
    void cleanupTestCase()
    {
        for (const QString& scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    void init() { m_browser.opened.clear(); }

    void asksBeforeTheDownload_data()
    {
        QTest::addColumn<QString>("hostBuild");
        QTest::addColumn<QString>("manifestBuild");
        QTest::addColumn<QString>("question");
        QTest::addColumn<bool>("yes");
        // Whether to follow the installation to its end, or only to the downloaded package.
        QTest::addColumn<bool>("installs");
        QTest::newRow("same build, no") << kBuild << kBuild << kSameBuildQuestion << false << false;
        QTest::newRow("same build, yes") << kBuild << kBuild << kSameBuildQuestion << true << true;
        QTest::newRow("host newer, no") << "20261215000000" << kBuild << kHostNewerQuestion << false << false;
        QTest::newRow("host newer, yes") << "20261215000000" << kBuild << kHostNewerQuestion << true << false;
        QTest::newRow("host build not read") << "" << kBuild << "" << false << false;
        QTest::newRow("9 is above 10") << "9"
                                       << "10" << kHostNewerQuestion << false << false;
    }
    void asksBeforeTheDownload()
    {
        QFETCH(QString, hostBuild);
        QFETCH(QString, manifestBuild);
        QFETCH(QString, question);
        QFETCH(bool, yes);
        QFETCH(bool, installs);
        Fixture f;
        f.manifest.build = manifestBuild;
        QVERIFY(f.start(hostBuild));
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());

        ModalAnswerer answerer({yes ? QMessageBox::Yes : QMessageBox::No});
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QCOMPARE(dialog.windowTitle(), QStringLiteral("更新汉化"));
            QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);

            if (question.isEmpty()) {
                // Unknown counts as older than any localization build: straight to the download.
                QVERIFY(answerer.seen().isEmpty());
                QTRY_COMPARE(f.downloadRequests(), 1);
                return;
            }
            QVERIFY(!answerer.seen().isEmpty());
            const ModalAnswerer::Seen& asked = answerer.seen().first();
            QCOMPARE(asked.text, question);
            QCOMPARE(asked.title, QStringLiteral("更新汉化"));
            QCOMPARE(asked.icon, QMessageBox::Question);
            QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No);
            // Qt's Chinese texts, with the keyboard mnemonics that Windows' own boxes show as "是(Y)".
            QCOMPARE(asked.buttonTexts, (QStringList{QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")}));

            if (!yes) {
                QCOMPARE(answerer.seen().size(), 1);
                QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
                QCOMPARE(f.downloadRequests(), 0);
                return;
            }
            QTRY_COMPARE(f.downloadRequests(), 1);
            if (!installs)
                return;
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 8000);
            QCOMPARE(answerer.texts(), (QStringList{question, kSuccess}));
        }));
        if (installs) {
            QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
            QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
        } else if (!yes && !question.isEmpty()) {
            QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
            QVERIFY(!QFileInfo::exists(f.install.paths().versionFolder(f.manifest.ver)));
        }
    }

    // The whole road with a host older than the localization: no question, a slow download
    // with progress (the click returns at once, the dialog stays responsive), the two checks,
    // the notice (kept open for a while) and the new host build.
    void installsTheLocalization()
    {
        Fixture f;
        QVERIFY(f.start());
        // Slow enough (over a second) for the speed and the time left to show.
        f.server.serveSlow(f.packagePath(), f.package.zip, 2048, 60);
        QVERIFY(f.logExtractorStarts());
        const QString propertiesFile = f.install.paths().propertiesFile();
        QVERIFY(QFileInfo(propertiesFile).isFile());
        QCOMPARE(f.mainControl<QLabel>("Frame2", "Label3")->text(),
                 QStringLiteral("%1(%2)").arg(FakeInstallation::defaultVersion(),
                                              FakeInstallation::defaultBuild()));

        ModalAnswerer answerer;
        answerer.setAnswerDelay(2500);

        // What the dialog shows, sampled while things happen underneath the script.
        QPointer<Form3> watched;
        bool downloading = false;
        QStringList captionsWhileDownloading;
        QStringList progressTexts;
        bool barShown = false;
        QElapsedTimer sinceDownload; // from the caption's turn to "正在下载汉化.."
        std::unique_ptr<DialogPhases> phases;
        bool sawNotice = false;
        bool propertiesAtNotice = true;
        bool probeOnAtNotice = true;
        connect(&f.server, &TestHttpServer::requestReceived, this,
                [&](const TestHttpServer::Request& request) {
                    if (request.path == f.packagePath() && request.method != "HEAD")
                        downloading = true;
                });
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (!watched)
                return;
            const QPushButton* command1 = button(*watched, "Command1");
            const QString caption =
                command1->text() + (command1->isEnabled() ? QStringLiteral("|on") : QStringLiteral("|off"));
            if (phases->captions.contains(QStringLiteral("正在下载汉化..|off")) && !sinceDownload.isValid()) {
                sinceDownload.start();
                downloading = false;
            }
            if (downloading) {
                captionsWhileDownloading << caption;
                progressTexts << child<QLabel>(watched, "ProgressLabel")->text();
                barShown = barShown || child<QWidget>(watched, "ProgressBar")->isVisible();
            }
            if (const auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                box && box->text() == kSuccess && !sawNotice) {
                sawNotice = true;
                propertiesAtNotice = QFileInfo::exists(propertiesFile);
                probeOnAtNotice = f.mainTimer("Timer1")->isActive();
            }
        });
        sampler.start(10);

        qint64 closedAfterMs = 0;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            phases = std::make_unique<DialogPhases>(dialog);
            watched = &dialog;
            QTest::qWait(30);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            // The click returns at once; the caption turns once the download has returned.
            QVERIFY(f.server.requestsFor(f.packagePath()).size() <= 1);
            QTRY_VERIFY_WITH_TIMEOUT(sinceDownload.isValid(), 10000);
            QVERIFY(answerer.seen().isEmpty());
            QCOMPARE(f.server.requestsFor(f.packagePath()).size(), 1);
            QCOMPARE(readAll(f.packageFile()), f.package.zip);

            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 12000);
            closedAfterMs = sinceDownload.elapsed();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }));
        sampler.stop();

        // The caption turned only once the download had returned, the button taking no clicks
        // meanwhile; sizes, speed and time left showed under a bar.
        QVERIFY(!captionsWhileDownloading.isEmpty());
        QCOMPARE(captionsWhileDownloading.count(kReady + QStringLiteral("|off")),
                 captionsWhileDownloading.size());
        QVERIFY(barShown);
        const QRegularExpression sizes(
            QStringLiteral("^[\\d.]+ / [\\d.]+ KB\n[\\d.]+ [KM]?B/s，剩余\\d+秒$"));
        QVERIFY2(progressTexts.indexOf(sizes) >= 0, qPrintable(progressTexts.join(u'|')));
        // One caption per phase, in order: the download, the package check, the extraction, the check
        // of the installed core library once the extractor has ended.
        QVERIFY2(phases->captions.size() == 5, qPrintable(phases->captions.join(u' ')));
        QCOMPARE(phases->captions,
                 (QStringList{kReady + QStringLiteral("|on"), kReady + QStringLiteral("|off"),
                              QStringLiteral("正在下载汉化..|off"), QStringLiteral("正在安装汉化..|off"),
                              QStringLiteral("正在校验汉化..|off")}));
        // The package check started at once, each phase said below the bar, which stayed.
        const QStringList afterDownload = phases->progress.mid(
            phases->progress.indexOf(QRegularExpression(QStringLiteral("^正在校验汉化包.*"))));
        QVERIFY2(!afterDownload.isEmpty() && afterDownload.first() == QStringLiteral("正在校验汉化包…… 0%"),
                 qPrintable(phases->progress.join(u'|')));
        QVERIFY2(afterDownload.contains(QStringLiteral("正在解压汉化包……")) &&
                     afterDownload.contains(QStringLiteral("正在确认安装结果……")),
                 qPrintable(afterDownload.join(u'|')));

        // One notice, held open for 2.5 s, with nothing else happening meanwhile.
        QVERIFY(sawNotice);
        QVERIFY2(closedAfterMs >= 2500 - 100, qPrintable(QString::number(closedAfterMs)));
        QCOMPARE(answerer.seen().size(), 1);
        const ModalAnswerer::Seen& notice = answerer.seen().first();
        QCOMPARE(notice.text, kSuccess);
        QCOMPARE(notice.title, AppInfo::programTitle());
        QCOMPARE(notice.icon, QMessageBox::NoIcon);
        QCOMPARE(notice.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(notice.buttonTexts, QStringList{QStringLiteral("确定")});
        QCOMPARE(f.server.requestsFor(f.packagePath()).size(), 1);
        const QStringList starts = f.extractorStartsFor(f.packageFile());
        QCOMPARE(starts,
                 QStringList{QStringLiteral("x -r -o+ %1 %2").arg(f.packageFile(), f.install.folder())});

        // The properties file was gone and the probe still off when the notice came up.
        QVERIFY(!propertiesAtNotice);
        QVERIFY(!probeOnAtNotice);

        // Installed over the host, package kept, and the main window learns the new build.
        QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
        QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
        QCOMPARE(readAll(f.packageFile()), f.package.zip);
        QTRY_COMPARE_WITH_TIMEOUT(f.mainControl<QLabel>("Frame2", "Label3")->text(),
                                  QStringLiteral("%1(%2)").arg(kNewHostVersion, kNewHostBuild), 5000);
        QCOMPARE(f.window->records().get_build, kNewHostBuild);
        QVERIFY(!f.window->findChild<Form3*>());
    }

    // Each failed download ends in Ready with one sentence of cause and one of what to do, sizes in
    // MB, no status numbers; a part that can be resumed is named. A package whose digest is wrong
    // is downloaded once more by itself; the same digest again means the server's package and its
    // record disagree, and that one file is kept for diagnosis.
    void downloadFailuresEndInReady_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<QString>("message");
        const QString paragraph = QStringLiteral("\r\n\r\n");
        QTest::newRow("404") << "404"
                             << QStringLiteral("服务器上暂时没有该汉化包。") + paragraph +
                                    QStringLiteral("请稍后再试，或使用下方的手动载点下载。");
        QTest::newRow("dropped") << "drop"
                                 << QStringLiteral("无法连接到更新服务器。") + paragraph +
                                        QStringLiteral("请检查网络连接后再试，或使用下方的手动载点下载。");
        QTest::newRow("truncated") << "truncated"
                                   << QStringLiteral("与更新服务器的连接中断了。") + paragraph +
                                          QStringLiteral("已下载的部分（1000 B）已保留，再次点击将继续。");
        QTest::newRow("redirect to another scheme")
            << "redirect"
            << QStringLiteral("服务器把下载转到了本程序无法使用的地址。") + paragraph +
                   QStringLiteral("请使用下方的手动载点下载。");
        QTest::newRow("package and record disagree") << "damaged" << QString();
    }
    void downloadFailuresEndInReady()
    {
        QFETCH(QString, behaviour);
        QFETCH(QString, message);
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        QByteArray damaged = f.package.zip;
        damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x5a);
        if (behaviour == u"404")
            f.server.serveStatus(f.packagePath(), 404);
        else if (behaviour == u"drop")
            f.server.serveDrop(f.packagePath());
        else if (behaviour == u"truncated")
            f.server.serveTruncated(f.packagePath(), f.package.zip.left(1000), f.package.zip.size());
        else if (behaviour == u"redirect")
            f.server.serveRedirect(f.packagePath(), QStringLiteral("ftp://127.0.0.1/tq.zip"));
        else
            f.server.serveBytes(f.packagePath(), damaged);
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());

        ModalAnswerer answerer;
        QStringList progressTexts;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            const ProgressSampler sampler(dialog, progressTexts);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            // Lost connections are retried three times, after 1, 2 and 4 s.
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 12000);
            QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            // Below the button, what a click does now (a bad package once the server has said what
            // it serves).
            QTRY_COMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(),
                         behaviour == u"truncated" ? QStringLiteral("继续下载（已下载 1000 B）")
                         : behaviour == u"damaged" ? QStringLiteral("服务器上的汉化包有问题")
                                                   : QStringLiteral("将安装 ") + f.manifest.ver);
        }));
        const bool retried = behaviour == u"drop" || behaviour == u"truncated";
        const int delays[] = {1, 2, 4};
        for (int attempt = 1; attempt <= 3; ++attempt) {
            // The sizes stay on the first line.
            const QString retry =
                QStringLiteral("\n连接中断，%1 秒后重试 %2/3").arg(delays[attempt - 1]).arg(attempt);
            const bool shown =
                std::any_of(progressTexts.begin(), progressTexts.end(), [&](const QString& text) {
                    return text.endsWith(retry) && text.indexOf(u'\n') > 0;
                });
            QCOMPARE(shown, retried);
        }
        if (behaviour == u"404" || behaviour == u"truncated")
            QCOMPARE(f.downloadRequests(), retried ? 4 : 1);

        const QString text = answerer.seen().first().text;
        // The program's own texts end with one kind of ellipsis, "……".
        static const QRegularExpression otherEllipsis(QStringLiteral("\\.\\.|(?<!…)…(?!…)"));
        for (const QString& shown : progressTexts + answerer.texts())
            QVERIFY2(!otherEllipsis.match(shown).hasMatch(), qPrintable(shown));
        const QString name = f.manifest.build + QStringLiteral(".zip");
        QStringList kept;
        if (behaviour == u"damaged") {
            // Downloaded twice, the second time from scratch; the digests go to the log.
            QCOMPARE(f.downloadRequests(), 2);
            QVERIFY(!f.server.requestsFor(f.packagePath()).last().headers.contains("range"));
            const QString keptFile = f.packageFile() + QStringLiteral(".mismatch");
            QCOMPARE(text,
                     QStringLiteral(
                         "重新下载的汉化包仍与服务器上的更新记录不符：服务器上的汉化包与它的更新记录不一致，"
                         "不是你的文件出了问题。\r\n\r\n请使用下方的手动载点下载。"));
            QVERIFY(QFileInfo::exists(keptFile));
            const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
            QVERIFY2(log.contains(QStringLiteral("汉化包与更新记录不符，从头重新下载一次")), qPrintable(log));
            QVERIFY2(log.contains(md5Of(damaged)) && log.contains(f.manifest.md5_1), qPrintable(log));
            // Beside it, the judgement with what the server said of the file: the next click asks
            // the server before it downloads again.
            kept = QStringList{name + QStringLiteral(".bad"), name + QStringLiteral(".mismatch")};
        } else {
            QCOMPARE(text, message);
        }
        // No package; only what arrived of a truncated one is kept to be resumed. The host untouched.
        if (behaviour == u"truncated")
            kept = QStringList{name + QStringLiteral(".part"), name + QStringLiteral(".part.meta")};
        QCOMPARE(filesBelow(f.install.paths().versionFolder(f.manifest.ver)), kept);
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("lang"))));
    }

    void installationFailuresEndInReady_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("package is no zip") << "no zip";
        QTest::newRow("package without the core library") << "no core library";
        QTest::newRow("extractor does not start") << "no extractor";
    }
    void installationFailuresEndInReady()
    {
        QFETCH(QString, failure);
        Fixture f(/*withCoreLibrary=*/failure != u"no core library");
        const QByteArray notZip = QByteArray("<html><body>") + QByteArray(3000, 'x') + "</body></html>";
        if (failure == u"no zip") {
            f.package.zip = notZip;
            f.manifest.md5_1 = md5Of(notZip);
        }
        // The digest that the installed core library should have had.
        Package complete;
        QTemporaryDir other;
        QVERIFY(makePackage(other.path(), true, &complete));
        f.manifest.md5_2 = md5Of(complete.jar);
        QVERIFY(f.start());
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());
        if (failure == u"no extractor") {
            // The probe is done with it: a damaged extractor file, which is trusted as it is.
            // (Removed first: the probe's last extraction may still be running from it. Windows
            // refuses to remove a running program's file: retried until the run has ended.)
            QTRY_VERIFY_WITH_TIMEOUT(QFile::remove(f.install.paths().extractorFile()) ||
                                         !QFileInfo::exists(f.install.paths().extractorFile()),
                                     5000);
            QVERIFY(writeAll(f.install.paths().extractorFile(), "not a program"));
            QVERIFY(QFile::setPermissions(f.install.paths().extractorFile(),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }

        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 6000);
            // Both timers off: polling has ended, no further check and no further message.
            QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));
        QCOMPARE(answerer.seen().size(), 1);

        const QString text = answerer.seen().first().text;
        // Where the details are in the log, a button offers it; the text never holds a path.
        const bool offersLog = answerer.seen().first().buttonTexts.contains(QStringLiteral("打开日志"));
        if (failure == u"no core library") {
            QCOMPARE(text, QStringLiteral("汉化已安装，但安装后的 TQCore.jar 与汉化包说明的不一致，"
                                          "汉化可能不适用于这个TerraQuill版本。\r\n\r\n"
                                          "可点击“还原原版”恢复原来的文件，或使用下方的手动载点。"));
            QVERIFY(offersLog);
            QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
        } else if (failure == u"no zip") {
            // Its digest matched: the server's copy is bad, and the player is told where else to go.
            QCOMPARE(text, QStringLiteral("服务器上的汉化包已损坏，无法安装。游戏文件没有任何改动。\r\n\r\n"
                                          "请使用下方的手动载点下载，或加入交流QQ群 %1 告诉我们。")
                               .arg(AppInfo::supportGroupNumber()));
            QVERIFY(offersLog);
            QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("lang"))));
        } else {
            // The fixed notice first, then what it means and what to do; the reason in the log.
            QCOMPARE(text, QStringLiteral(
                               "未检测到WINRAR！\r\n\r\n本程序自带的解压程序无法运行，可能被杀毒软件拦截了。"
                               "请在杀毒软件中允许本程序后重试。"));
            QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("lang"))));
            const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
            QVERIFY2(log.contains(QStringLiteral("解压程序无法运行：")), qPrintable(log));
        }
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QCOMPARE(f.downloadRequests(), 1);
        if (failure != u"no zip") {
            // The package itself was sound: it stays for the next try.
            QCOMPARE(readAll(f.packageFile()), f.package.zip);
            return;
        }
        // The damaged one is set aside, never offered again, and remembered with what the server said
        // of its file: the next click asks the server, and while it serves the same file, says so
        // again at once instead of downloading it.
        QVERIFY(!QFileInfo::exists(f.packageFile()));
        QCOMPARE(readAll(f.packageFile() + QStringLiteral(".damaged")), f.package.zip);
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(f.packageFile() + QStringLiteral(".bad")),
                                  qPrintable(QString::fromUtf8(readAll(f.install.paths().logFile()))), 10000);
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QCOMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(),
                     QStringLiteral("服务器上的汉化包有问题"));
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 15000);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));
        QCOMPARE(answerer.seen().last().text,
                 QStringLiteral("服务器上的汉化包仍是上次那个已损坏的文件，还没有更新。\r\n\r\n"
                                "再次下载也无法安装，请使用下方的手动载点下载，或加入交流QQ群 %1 告诉我们。")
                     .arg(AppInfo::supportGroupNumber()));
        QCOMPARE(f.downloadRequests(), 1);
        // Once the server serves another file, the click downloads it.
        f.server.serveBytes(f.packagePath(), f.package.zip + QByteArray("another file"));
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(f.downloadRequests() >= 2, 15000);
            QTRY_VERIFY_WITH_TIMEOUT(answerer.seen().size() >= 3, 15000);
        }));
    }

    // The extractor filed nothing after its commit mark (a file stands where the backup folder goes)
    // and left its journal: the dialog runs the recovery at once and says truly where things stand,
    // never that nothing changed.
    void anUnfinishedInstallationIsSettledAndToldTruly()
    {
        Fixture f;
        QVERIFY(f.start());
        const QString blocker = f.install.paths().workingFolder() + QStringLiteral("/backup");
        QVERIFY(writeAll(blocker, "in the way"));
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 20000);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));
        const QString text = answerer.seen().first().text;
        QVERIFY2(text.startsWith(QStringLiteral("汉化安装没有完成。游戏文件暂时可能是新旧文件的混合。")),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("没有任何改动")));
        const QString journal = f.install.paths().workingFolder() + QStringLiteral("/journal");
        QVERIFY(QFileInfo::exists(journal));
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QVERIFY2(log.contains(QStringLiteral("解压程序没有做完：立即恢复")), qPrintable(log));
        // Once the way is free the recovery finishes the installation, originals and all.
        QVERIFY(QFile::remove(blocker));
        QCOMPARE(SafeInstall::recover(f.install.paths()), SafeInstall::Recovery::Completed);
        QVERIFY(!QFileInfo::exists(journal));
        QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
        QVERIFY(SafeInstall::hasBackup(f.install.paths()));
    }

    // The core library is the package's first member, so its digest can match while the extractor
    // still works on the rest, or after it has failed on a later member. Success is the extractor's
    // clean end and the digest together.
    void succeedsOnlyWhenTheExtractorDoes_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("exitDelayMs");
        QTest::newRow("a member is refused") << "refused" << 0;
        QTest::newRow("a member cannot be written, slow exit") << "unwritable" << 2500;
        QTest::newRow("no fault, slow exit") << "" << 2500;
    }
    void succeedsOnlyWhenTheExtractorDoes()
    {
        QFETCH(QString, fault);
        QFETCH(int, exitDelayMs);
        Fixture f;
        if (fault == u"refused") {
            // The same package with one hostile name at its end, which the extractor skips.
            const QString zipFile = f.scratch.filePath(QStringLiteral("refused.zip"));
            QVERIFY(ZipMaker()
                        .addFolder(QStringLiteral("lib"))
                        .addFile(QStringLiteral("lib/TQCore.jar"), f.package.jar)
                        .addFolder(QStringLiteral("lang"))
                        .addFile(QStringLiteral("lang/zh_CN.properties"), f.package.lang)
                        .addRawFile("../tqcn-outside.txt", "x")
                        .write(zipFile));
            f.package.zip = readAll(zipFile);
            f.manifest.md5_1 = md5Of(f.package.zip);
        }
        QVERIFY(f.start());
        if (fault == u"unwritable")
            QVERIFY(f.install.writeFile(QStringLiteral("lang/zh_CN.properties/notes.txt"), "a folder"));
        if (exitDelayMs > 0)
            QVERIFY(f.delayExtractorExit(exitDelayMs));
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());

        ModalAnswerer answerer;
        answerer.setAnswerDelay(300);
        // Whether the extractor had ended when the dialog's one message came up, and whether the
        // host version read before the attempt had been dropped by then.
        bool sawNotice = false;
        bool endedAtNotice = false;
        bool propertiesGoneAtNotice = false;
        const QString properties = f.install.paths().propertiesFile();
        QVERIFY(QFileInfo::exists(properties));
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (!sawNotice && qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                sawNotice = true;
                endedAtNotice = exitDelayMs == 0 || QFileInfo::exists(f.endedMarker());
                propertiesGoneAtNotice = !QFileInfo::exists(properties);
            }
        });
        sampler.start(5);
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            if (fault.isEmpty()) {
                QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
                return;
            }
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 10000);
            QVERIFY2(answerer.seen().first().text.contains(QStringLiteral("游戏文件没有任何改动")),
                     qPrintable(answerer.seen().first().text));
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            QVERIFY(dialog.isVisible());
        }));
        sampler.stop();

        QVERIFY(sawNotice);
        QVERIFY(endedAtNotice);
        // Every attempt that ran the extractor makes the probe read the host version anew.
        QVERIFY(propertiesGoneAtNotice);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(properties), 5000);
        QCOMPARE(answerer.seen().size(), 1);
        const QString text = answerer.seen().first().text;
        if (fault.isEmpty()) {
            QCOMPARE(text, kSuccess);
            QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
            return;
        }
        // All or nothing: the core library, first in the package, is not installed either.
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QVERIFY2(text.startsWith(fault == u"refused"
                                     ? QStringLiteral("服务器上的汉化包已损坏，无法安装。")
                                     : QStringLiteral("汉化安装失败，游戏文件没有任何改动。")) &&
                     !text.contains(QDir::toNativeSeparators(f.install.paths().logFile())),
                 qPrintable(text));
        QVERIFY(answerer.seen().first().buttonTexts.contains(QStringLiteral("打开日志")));
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QVERIFY2(log.contains(fault == u"refused" ? QStringLiteral("tqcn-outside.txt")
                                                  : QStringLiteral("lang/zh_CN.properties")),
                 qPrintable(log));
        QVERIFY(
            !QFileInfo::exists(QDir::cleanPath(f.install.folder() + QStringLiteral("/../tqcn-outside.txt"))));
    }

    // A download that keeps failing: each pause before the next attempt counts down below the bar,
    // and 立即重试 (with the keys) ends the pause at once.
    void retryCountsDownAndCanStartAtOnce()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        f.server.serveDrop(f.packagePath());
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            DialogPhases phases(dialog);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            // The last pause, four seconds: cut short.
            QTRY_VERIFY_WITH_TIMEOUT(
                !phases.progress.isEmpty() &&
                    phases.progress.last().endsWith(QStringLiteral("连接中断，4 秒后重试 3/3")),
                15000);
            QPushButton* retryNow = button(dialog, "RetryNowButton");
            QVERIFY(retryNow->isVisible() && retryNow->isEnabled());
            QCOMPARE(dialog.focusWidget(), retryNow);
            const qsizetype before = f.downloadRequests();
            QTest::keyClick(retryNow, Qt::Key_Space);
            QVERIFY(phases.progress.last().endsWith(QStringLiteral("连接中断，正在重试 3/3")));
            QTRY_VERIFY_WITH_TIMEOUT(f.downloadRequests() > before, 2500);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 10000);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            QVERIFY(!retryNow->isVisible());

            // The two-second pause before it counted down, second by second, then said the retry ran.
            const auto at = [&](const QString& line) {
                for (qsizetype i = 0; i < phases.progress.size(); ++i) {
                    if (phases.progress[i].endsWith(line))
                        return i;
                }
                return qsizetype(-1);
            };
            const qsizetype two = at(QStringLiteral("连接中断，2 秒后重试 2/3"));
            const qsizetype one = at(QStringLiteral("连接中断，1 秒后重试 2/3"));
            QVERIFY2(two >= 0 && one > two, qPrintable(phases.progress.join(u'|')));
            // Every line of the progress fits its column.
            const QLabel* label = child<QLabel>(&dialog, "ProgressLabel");
            for (const QString& text : phases.progress)
                for (const QString& line : text.split(u'\n'))
                    QVERIFY2(label->fontMetrics().horizontalAdvance(line) <= label->contentsRect().width(),
                             qPrintable(line));
        }));
        QCOMPARE(answerer.texts(),
                 QStringList{QStringLiteral("无法连接到更新服务器。\r\n\r\n"
                                            "请检查网络连接后再试，或使用下方的手动载点下载。")});
    }

    // Before the click, the line below the button says what it would install and how large it is.
    void offersTheVersionAndSizeBeforeTheClick()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(&dialog, "ProgressLabel")->text(),
                                      QStringLiteral("将安装 %1（%2）")
                                          .arg(f.manifest.ver, TransferMeter::sizeText(f.package.zip.size())),
                                      10000);
        }));
        // It only asked about the file.
        QCOMPARE(f.downloadRequests(), 0);
    }

    // Closing the main window while an installation runs: the notice says how far it is, and the
    // outcome is told before the program ends.
    void closingDuringAnInstallTellsTheOutcome()
    {
        Fixture f;
        QVERIFY(f.start());
        QVERIFY(f.delayExtractorExit(2000));
        ModalAnswerer answerer;
        QStringList noticeTexts;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                const auto* text = widget->findChild<QLabel*>(QStringLiteral("ClosingNoticeText"));
                if (text && widget->isVisible() &&
                    (noticeTexts.isEmpty() || noticeTexts.last() != text->text()))
                    noticeTexts << text->text();
            }
        });
        sampler.start(20);
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(timer(dialog, "Timer2")->isActive(), 10000);
        }));
        QVERIFY(!QFileInfo::exists(f.endedMarker()));
        QVERIFY(f.window->close());
        sampler.stop();
        QCOMPARE(answerer.texts(), QStringList{kSuccess});
        QVERIFY2(!noticeTexts.isEmpty() &&
                     noticeTexts.first().startsWith(QStringLiteral("正在完成安装，请稍候……\n正在")),
                 qPrintable(noticeTexts.join(u'|')));
        QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
    }

    // Closed while its installation runs and opened again: it is the same dialog, showing that
    // installation; nothing starts a second one; closed again, the outcome is still logged and
    // shown, over the main window.
    void reopenedDialogShowsTheRunningInstall()
    {
        Fixture f;
        QVERIFY(f.start());
        QVERIFY(f.delayExtractorExit(2500));
        const Form3* first = nullptr;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            first = &dialog;
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(timer(dialog, "Timer2")->isActive(), 10000);
        }));
        QVERIFY(!QFileInfo::exists(f.endedMarker()));
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QCOMPARE(&dialog, first);
            QVERIFY(dialog.isBusy());
            QVERIFY(!button(dialog, "Command1")->isEnabled());
            QVERIFY(!button(dialog, "Command6")->isEnabled());
            QTRY_VERIFY(child<QLabel>(&dialog, "ProgressLabel")->text().startsWith(QStringLiteral("正在")));
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
        }));
        QCOMPARE(f.window->findChildren<Form3*>().size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.texts(), QStringList{kSuccess}, 20000);
        QVERIFY(QFileInfo::exists(f.endedMarker()));
        QCOMPARE(readAll(f.installed(QStringLiteral("lang/zh_CN.properties"))), f.package.lang);
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QCOMPARE(log.count(QStringLiteral("解压程序启动")), 1);
        QVERIFY(log.contains(QStringLiteral("汉化安装成功")));
    }

    // While the host refuses writing (another updater, a recovery), the dialog offers nothing
    // that writes; once it may, the buttons come back by themselves.
    void offersNothingThatWritesWhileRefused()
    {
        Fixture f;
        QVERIFY(f.start());
        // A second updater on the same installation holds nothing: this one is the first.
        Form1 second(f.install.folder());
        ModalAnswerer answerer;
        QVERIFY(second.load());
        QTRY_COMPARE(answerer.texts().size(), 1);
        QVERIFY(!second.writeRefusal().isEmpty());
        Form3 dialog(second, &second);
        QVERIFY(!button(dialog, "Command1")->isEnabled());
        QVERIFY(!button(dialog, "Command6")->isEnabled());
        QCOMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(), second.writeRefusal());
        // Nothing here can be done now: Enter must not open a mirror's web page.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY(!dialog.focusWidget() ||
                dialog.focusWidget()->parentWidget() != child<QGroupBox>(&dialog, "Frame2"));
        f.window.reset(); // the first updater ends
        QTRY_VERIFY_WITH_TIMEOUT(button(dialog, "Command1")->isEnabled(), 10000);
        // Then, below the button, what a click does now.
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(&dialog, "ProgressLabel")
                                     ->text()
                                     .startsWith(QStringLiteral("将安装 ") + f.manifest.ver),
                                 10000);
    }

    void refusesWithoutAUsableManifest_data()
    {
        QTest::addColumn<bool>("served");
        QTest::addColumn<QString>("ver");
        QTest::addColumn<QString>("build");
        QTest::newRow("manifest not read") << false << kVersion << kBuild;
        QTest::newRow("version climbs out") << true << "../../tqcn-outside" << kBuild;
        QTest::newRow("build climbs out") << true << kVersion << "../../../tqcn-outside";
        QTest::newRow("slash in the build") << true << kVersion << "sub/20261201120000";
        QTest::newRow("empty version") << true << "" << kBuild;
        QTest::newRow("empty build") << true << kVersion << "";
        // A version is a folder beside the bookkeeping; Windows ignores case and trailing dots
        // and blanks, and opens a device for its reserved names whatever follows the dot.
        QTest::newRow("version is the staging folder") << true << "staging" << kBuild;
        QTest::newRow("version is the backup store, in capitals") << true << "BACKUP" << kBuild;
        QTest::newRow("version is the set-aside folder") << true << "set-aside" << kBuild;
        QTest::newRow("version is the trash folder") << true << "trash" << kBuild;
        QTest::newRow("version is a journal part file") << true << "journal.tqcn-part" << kBuild;
        QTest::newRow("version is the log's previous file") << true << "updater.log.1" << kBuild;
        QTest::newRow("version is the lock") << true << "lock" << kBuild;
        QTest::newRow("version is a device") << true << "CON" << kBuild;
        QTest::newRow("version is a device with an extension") << true << "nul.1.0" << kBuild;
        QTest::newRow("version is a numbered device") << true << "com1" << kBuild;
        QTest::newRow("version ends in a dot") << true << "1.0." << kBuild;
        QTest::newRow("build is a device") << true << kVersion << "LPT9";
        QTest::newRow("build is a device with a blank") << true << kVersion << "aux .zip";
    }
    void refusesWithoutAUsableManifest()
    {
        QFETCH(bool, served);
        QFETCH(QString, ver);
        QFETCH(QString, build);
        Fixture f;
        f.serveManifest = served;
        f.manifest.ver = ver;
        f.manifest.build = build;
        // The host build matters only where the manifest is missing: that is when a question
        // would otherwise come up.
        QVERIFY(f.start(FakeInstallation::defaultBuild(),
                        served ? Fixture::Wait::Manifest : Fixture::Wait::HostBuild));
        const QString outside = QDir::cleanPath(f.install.folder() + QStringLiteral("/../tqcn-outside"));
        const QStringList before = dialogTraces(f.install.folder());

        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_COMPARE(answerer.seen().size(), 1);
            QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));

        const QString text = answerer.seen().first().text;
        if (served) {
            // Plain words in the box, the values in the log, offered by a button.
            QCOMPARE(text, QStringLiteral("服务器上的汉化版本信息有误，无法自动下载。\r\n\r\n"
                                          "请稍后重新启动本程序再试，或使用下方的手动载点。"));
            QVERIFY(answerer.seen().first().buttonTexts.contains(QStringLiteral("打开日志")));
            const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
            QVERIFY2(log.contains(QStringLiteral("版本“%1”，编号“%2”").arg(ver, build)), qPrintable(log));
        } else
            // Early on, that it is on its way; after a few failed attempts, what else to do.
            QVERIFY2(text == QStringLiteral("正在获取最新汉化信息……\r\n\r\n"
                                            "主窗口显示“最新TQ汉化版本”后即可自动下载安装。") ||
                         text.startsWith(QStringLiteral("无法连接到更新服务器，本程序仍在自动重试……")),
                     qPrintable(text));
        QCOMPARE(answerer.seen().first().title, AppInfo::programTitle());
        QCOMPARE(f.downloadRequests(), 0);
        QCOMPARE(dialogTraces(f.install.folder()), before);
        QVERIFY(!QFileInfo::exists(outside));
        QVERIFY(!QFileInfo::exists(outside + QStringLiteral(".zip")));
    }

    void mirrorsGoToTheBrowser()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        const QList<QUrl> addresses{QUrl(f.manifest.mcbbs), QUrl(f.manifest.jdm), QUrl(f.manifest.sdm),
                                    QUrl(f.manifest.stcn)};
        ModalAnswerer answerer;
        const auto clickMirrors = [](Form3& dialog) {
            for (const char* name : {"Command2", "Command3", "Command4", "Command5"})
                QTest::mouseClick(button(dialog, name), Qt::LeftButton);
        };
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QCOMPARE(button(dialog, "Command2")->text(), QStringLiteral("ＭＣＢＢＳ"));
            QCOMPARE(button(dialog, "Command3")->text(), QStringLiteral("９ＤＭ玖大猫"));
            QCOMPARE(button(dialog, "Command4")->text(), QStringLiteral("３ＤＭＧＡＭＥ"));
            QCOMPARE(button(dialog, "Command5")->text(), QStringLiteral("ＳＴＥＡＭＣＮ"));
            clickMirrors(dialog);
            QCOMPARE(m_browser.opened, addresses);

            // Also while the package downloads (a player on a slow server may switch to a mirror).
            f.server.serveSlow(f.packagePath(), f.package.zip, 512, 200);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY(button(dialog, "CancelButton")->isVisible());
            clickMirrors(dialog);
            QCOMPARE(m_browser.opened, addresses + addresses);
            QVERIFY(button(dialog, "CancelButton")->isVisible());
            QTest::mouseClick(button(dialog, "CancelButton"), Qt::LeftButton);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));
        QVERIFY(answerer.seen().isEmpty());
    }

    // Every address a browser takes opens; anything else is refused with a message that fits.
    void mirrorAddresses_data()
    {
        QTest::addColumn<bool>("served");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("opened"); // empty: refused
        QTest::addColumn<QString>("message");   // empty: none
        const QString notWeb =
            QStringLiteral("这个载点的地址“%1”不是网页地址，无法打开。\r\n\r\n请换用其他载点。");
        QTest::newRow("blank") << true << "https://pan.example/s/tq cn"
                               << QByteArray("https://pan.example/s/tq%20cn") << "";
        QTest::newRow("bar") << true << "https://pan.example/s?f=a|b"
                             << QByteArray("https://pan.example/s?f=a%7Cb") << "";
        QTest::newRow("brace") << true << "https://pan.example/{tq}"
                               << QByteArray("https://pan.example/%7Btq%7D") << "";
        QTest::newRow("script address") << true << "javascript:alert(document.cookie)" << QByteArray()
                                        << notWeb.arg(QStringLiteral("javascript:alert(document.cookie)"));
        QTest::newRow("local file") << true << "file:///etc/passwd" << QByteArray()
                                    << notWeb.arg(QStringLiteral("file:///etc/passwd"));
        // Shown as it is: as markup it would turn into a link that opens whatever it names.
        QTest::newRow("markup") << true << "<a href=\"https://evil.example/\">点此下载</a>" << QByteArray()
                                << notWeb.arg(
                                       QStringLiteral("<a href=\"https://evil.example/\">点此下载</a>"));
        QTest::newRow("no address in the manifest")
            << true << "" << QByteArray()
            << QStringLiteral("服务器没有提供这个载点的地址。\r\n\r\n请换用其他载点。");
        QTest::newRow("before the manifest")
            << false << "" << QByteArray()
            << QStringLiteral("尚未获取到载点地址。\r\n\r\n请等待主窗口显示“最新TQ汉化版本”后再试。");
    }
    void mirrorAddresses()
    {
        QFETCH(bool, served);
        QFETCH(QString, address);
        QFETCH(QByteArray, opened);
        QFETCH(QString, message);
        Fixture f;
        f.serveManifest = served;
        f.manifest.mcbbs = f.manifest.jdm = f.manifest.sdm = f.manifest.stcn = address;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            for (const char* name : {"Command2", "Command3", "Command4", "Command5"})
                QTest::mouseClick(button(dialog, name), Qt::LeftButton);
            if (!message.isEmpty())
                QTRY_COMPARE(answerer.seen().size(), 4);
        }));
        if (opened.isEmpty()) {
            QCOMPARE(m_browser.opened, QList<QUrl>());
            for (const ModalAnswerer::Seen& seen : answerer.seen()) {
                QCOMPARE(seen.text, message);
                QVERIFY(!seen.richText);
            }
        } else {
            QCOMPARE(answerer.seen().size(), 0);
            QCOMPARE(m_browser.opened.size(), 4);
            for (const QUrl& url : m_browser.opened)
                QCOMPARE(url.toEncoded(), opened);
        }
    }

    void closingWhilePollingStopsAndReopeningIsReady()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());
        // A package here already, large enough for its check to take a while: the click checks it at
        // once, and the dialog is closed meanwhile.
        constexpr qint64 largePackage = 512LL * 1024 * 1024;
        QVERIFY(QDir().mkpath(QFileInfo(f.packageFile()).path()));
        QFile large(f.packageFile());
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(largePackage));
        large.close();
        ModalAnswerer answerer;
        QPointer<Form3> first;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            first = &dialog;
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QVERIFY(timer(dialog, "Timer1")->isActive());
            // The close box.
            QVERIFY(dialog.close());
            QVERIFY(!dialog.isVisible());
            QVERIFY(!timer(dialog, "Timer1")->isActive());
            QVERIFY(!timer(dialog, "Timer2")->isActive());
        }));
        QVERIFY(!first);

        // Nothing of the installation goes on behind the closed dialog.
        QTest::qWait(1100);
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QVERIFY(!QFileInfo::exists(f.installed(QStringLiteral("lang"))));
        QCOMPARE(QFileInfo(f.packageFile()).size(), largePackage);
        QVERIFY(answerer.seen().isEmpty());

        QVERIFY(f.withDialog([&](Form3& dialog) {
            QVERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            QCOMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(),
                     QStringLiteral("将安装 %1（已下载）").arg(f.manifest.ver));
        }));
    }

    // During the download 取消 has the focus and the mirrors stay usable; 自动下载安装 waits. 取消
    // keeps what arrived, puts the focus back on 自动下载安装, and the next click asks only for the rest.
    void cancelKeepsThePartAndTheNextClickResumes()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        f.server.serveSlow(f.packagePath(), f.package.zip, 4096, 60);
        const QString part = f.packageFile() + QStringLiteral(".part");
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY(QFileInfo(part).size() >= 16 * 1024);
            QPushButton* cancel = button(dialog, "CancelButton");
            QVERIFY(cancel->isVisible() && cancel->isEnabled());
            QCOMPARE(cancel->text(), QStringLiteral("取消"));
            QCOMPARE(dialog.focusWidget(), cancel);
            QVERIFY(!button(dialog, "Command1")->isEnabled());
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            for (const char* name : {"Command2", "Command3", "Command4", "Command5"}) {
                QVERIFY2(button(dialog, name)->isEnabled(), name);
                QTest::mouseClick(button(dialog, name), Qt::LeftButton);
            }
            QCOMPARE(button(dialog, "Command1")->text(), kReady);
            QVERIFY2(f.server.requestsFor(f.packagePath()).size() == 1, "the download goes on");

            QTest::mouseClick(cancel, Qt::LeftButton);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            QCOMPARE(dialog.focusWidget(), button(dialog, "Command1"));
            QVERIFY(!cancel->isVisible());
            const qint64 kept = QFileInfo(part).size();
            QVERIFY(kept > 0 && kept < f.package.zip.size());
            // What the next click does: it goes on from what arrived.
            QCOMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(),
                     QStringLiteral("继续下载（已下载 %1）").arg(TransferMeter::sizeText(kept)));
            QVERIFY(!QFileInfo::exists(f.packageFile()));
            QTest::qWait(300);
            QCOMPARE(QFileInfo(part).size(), kept);

            f.server.serveBytes(f.packagePath(), f.package.zip);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
            const QList<TestHttpServer::Request> requests = f.server.requestsFor(f.packagePath());
            QCOMPARE(requests.size(), 2);
            QCOMPARE(requests.last().headers.value("range"), "bytes=" + QByteArray::number(kept) + '-');
        }));
        QCOMPARE(answerer.texts(), QStringList{kSuccess});
        QCOMPARE(readAll(f.packageFile()), f.package.zip);
        QVERIFY(!QFileInfo::exists(part));
        // The mirrors opened their pages at once; the click on the disabled button did nothing.
        QCOMPARE(m_browser.opened.size(), 4);
    }

    // A connection lost at 30 % is taken up again after a second, asking for the rest.
    void resumesAfterALostConnection()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        f.server.cutAt(f.packagePath(), {f.package.zip.size() * 3 / 10});
        ModalAnswerer answerer;
        QStringList progressTexts;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            const ProgressSampler sampler(dialog, progressTexts);
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 12000);
        }));
        // The sizes stay on the first line; the second says what happens and when.
        const QRegularExpression retrying(QStringLiteral("^[\\d.]+ / [\\d.]+ KB\n连接中断，1 秒后重试 1/3$"));
        QVERIFY2(progressTexts.indexOf(retrying) >= 0, qPrintable(progressTexts.join(u'|')));
        QCOMPARE(answerer.texts(), QStringList{kSuccess});
        const QList<TestHttpServer::Request> requests = f.server.requestsFor(f.packagePath());
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests.last().headers.value("range").startsWith("bytes="));
        QVERIFY(f.server.bodyBytesSent() <= f.package.zip.size() * 13 / 10);
        // The log tells what happened.
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QVERIFY2(log.contains(QStringLiteral("第 1 次重试")) && log.contains(QStringLiteral("字节续传")),
                 qPrintable(log));
        // The log speaks one language: what is left of a line without its addresses, paths, digests
        // and the names of programs and variables is Chinese.
        static const QRegularExpression names(QStringLiteral(
            "[a-z]+://\\S+|[A-Za-z]:[\\\\/]\\S*|/"
            "\\S*|\\b[0-9A-F]{32}\\b|\\b[A-Z_]{4,}\\b|TerraQuill|TQCore|tqcn-extract|tqcn|If-Range|ETag"));
        static const QRegularExpression english(QStringLiteral("[A-Za-z]{4,}"));
        for (QString line : log.split(u'\n', Qt::SkipEmptyParts)) {
            line.remove(names);
            QVERIFY2(!english.match(line).hasMatch(), qPrintable(line));
        }
    }

    // A close during a stalled package download ends it at once and keeps the part: the dialog's
    // close box, or the main window's (its close box, log-off, Ctrl+C), which closes the dialog too.
    void closingDuringAStalledDownload_data()
    {
        QTest::addColumn<bool>("mainWindow");
        QTest::newRow("the dialog's close box") << false;
        QTest::newRow("the main window's close box") << true;
    }
    void closingDuringAStalledDownload()
    {
        QFETCH(bool, mainWindow);
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        f.server.serveStall(f.packagePath(), f.package.zip.left(5000), f.package.zip.size());
        const QString part = f.packageFile() + QStringLiteral(".part");
        qint64 closingMs = -1;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY(child<QLabel>(&dialog, "ProgressLabel")->text().startsWith(QStringLiteral("4.8 / ")));
            QTest::qWait(200);
            QElapsedTimer clock;
            clock.start();
            QVERIFY(mainWindow ? f.window->close() : dialog.close());
            if (mainWindow)
                QVERIFY(!dialog.isVisible()); // the main window's close takes the dialog with it
            QTRY_VERIFY(!dialog.isVisible());
            closingMs = clock.elapsed();
        }));
        QVERIFY2(closingMs >= 0 && closingMs < 1000, qPrintable(QString::number(closingMs)));
        QCOMPARE(f.window->isVisible(), !mainWindow);
        QCOMPARE(QFileInfo(part).size(), qint64(5000));
        QVERIFY(!QFileInfo::exists(f.packageFile()));
        QTRY_COMPARE(f.server.openConnections(), 0);
    }

    void usesAPackageAlreadyOnDisk_data()
    {
        QTest::addColumn<bool>("verified");
        QTest::newRow("verified package: no download") << true;
        QTest::newRow("damaged package: downloaded anew, the download fails") << false;
    }
    void usesAPackageAlreadyOnDisk()
    {
        QFETCH(bool, verified);
        Fixture f;
        QVERIFY(f.start(kBuild)); // the same build: "是否强制更新？"
        QByteArray onDisk = f.package.zip;
        if (!verified) {
            onDisk[onDisk.size() / 2] = char(onDisk[onDisk.size() / 2] ^ 0x5a);
            f.server.serveStatus(f.packagePath(), 404);
        }
        QVERIFY(QDir().mkpath(f.install.paths().versionFolder(f.manifest.ver)));
        QVERIFY(writeAll(f.packageFile(), onDisk));

        ModalAnswerer answerer({QMessageBox::Yes});
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            if (verified)
                QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
            else
                QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 10000);
        }));
        if (verified) {
            QCOMPARE(f.downloadRequests(), 0);
            QCOMPARE(answerer.texts(), (QStringList{kSameBuildQuestion, kSuccess}));
            QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
            const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
            QVERIFY2(log.contains(QStringLiteral("已在本地，先校验，不重新下载")), qPrintable(log));
            // One digest of the package, not one to decide on the download and another to check.
            QCOMPARE(log.count(QStringLiteral("汉化包校验")), 1);
            return;
        }
        // Nobody blames the player's file: it is replaced by a fresh download, which fails here.
        QCOMPARE(f.downloadRequests(), 1);
        QCOMPARE(answerer.texts(),
                 (QStringList{kSameBuildQuestion, QStringLiteral("服务器上暂时没有该汉化包。\r\n\r\n"
                                                                 "请稍后再试，或使用下方的手动载点下载。")}));
    }

    // The dialog's geometry, with the progress part showing its longest texts: every control at
    // its place inside its container, and no text cut off. Run at 1x and, by a second test entry,
    // at 2x (QT_SCALE_FACTOR=2).
    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text"); // shown in a progress label; empty: the control's own
        QTest::newRow("Frame1") << "Frame1" << QRect(8, 8, 177, 159) << "";
        QTest::newRow("Command1") << "Command1" << QRect(32, 32, 113, 41) << "";
        QTest::newRow("ProgressBar") << "ProgressBar" << QRect(8, 80, 113, 16) << "";
        QTest::newRow("CancelButton") << "CancelButton" << QRect(125, 77, 44, 22) << "";
        const QRect progress(4, 101, 169, 52);
        QTest::newRow("progress, largest sizes")
            << "ProgressLabel" << progress << "888 / 888 MB\n888 KB/s，剩余59分59秒";
        QTest::newRow("progress, hours left")
            << "ProgressLabel" << progress << "999 MB / 3.99 GB\n1.0 KB/s，剩余超过99小时";
        QTest::newRow("progress of a patch")
            << "ProgressLabel" << progress << "只需下载88.8 MB / 888 MB\n888 KB/s，剩余59分59秒";
        QTest::newRow("retry") << "ProgressLabel" << progress << "999 MB / 3.99 GB\n连接中断，4 秒后重试 3/3";
        QTest::newRow("retry of a patch")
            << "ProgressLabel" << progress << "只需下载88.8 MB / 888 MB\n连接中断，正在重试 3/3";
        QTest::newRow("connecting") << "ProgressLabel" << progress << "正在连接服务器……";
        QTest::newRow("checking") << "ProgressLabel" << progress << "正在校验汉化包…… 100%";
        QTest::newRow("again") << "ProgressLabel" << progress << "校验不符，重新下载中……";
        QTest::newRow("still running") << "ProgressLabel" << progress << "已取消安装：TerraQuill在运行";
        QTest::newRow("extracting") << "ProgressLabel" << progress << "正在解压：30003 个文件";
        QTest::newRow("replacing") << "ProgressLabel" << progress << "正在替换文件 29999/30003";
        QTest::newRow("restoring") << "ProgressLabel" << progress << "正在还原 29999/30003";
        QTest::newRow("confirming") << "ProgressLabel" << progress << "正在确认安装结果……";
        QTest::newRow("recovering") << "ProgressLabel" << progress << "正在恢复没有完成的改动……";
        QTest::newRow("reading the host version")
            << "ProgressLabel" << progress << "正在读取当前TQ核心版本……";
        QTest::newRow("offer") << "ProgressLabel" << progress << "将安装 12.34.56（888.8 MB）";
        QTest::newRow("offer, downloaded") << "ProgressLabel" << progress << "将安装 12.34.56（已下载）";
        QTest::newRow("offer, part kept") << "ProgressLabel" << progress << "继续下载（已下载 888.8 MB）";
        QTest::newRow("installed") << "ProgressLabel" << progress << "已是最新（12.34.56）";
        QTest::newRow("bad server package") << "ProgressLabel" << progress << "服务器上的汉化包有问题";
        QTest::newRow("Frame2") << "Frame2" << QRect(8, 174, 177, 174) << "";
        QTest::newRow("Command2") << "Command2" << QRect(32, 24, 113, 30) << "";
        QTest::newRow("Command3") << "Command3" << QRect(32, 60, 113, 30) << "";
        QTest::newRow("Command4") << "Command4" << QRect(32, 96, 113, 30) << "";
        QTest::newRow("Command5") << "Command5" << QRect(32, 132, 113, 30) << "";
        QTest::newRow("Frame3") << "Frame3" << QRect(8, 355, 177, 66) << "";
        QTest::newRow("Command6") << "Command6" << QRect(32, 24, 113, 30) << "";
    }
    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        FakeInstallation install;
        Form1 window(install.folder());
        Form3 dialog(window, &window);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.size(), QSize(193, 429));
        // At 150 % on a 1366 x 768 screen, below a title bar (about 46 px then) and above the
        // taskbar (60 px), every button is on the screen.
        QVERIFY2(qCeil(dialog.height() * 1.5) + 46 + 60 <= 768, qPrintable(QString::number(dialog.height())));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());

        auto* widget = dialog.findChild<QWidget*>(name);
        QVERIFY(widget);
        widget->show();
        QCOMPARE(widget->geometry(), geometry);
        QVERIFY2(widget->parentWidget()->rect().contains(widget->geometry()),
                 qPrintable(name + QStringLiteral(" reaches outside its container")));

        const QFontMetrics metrics(widget->font());
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(text);
            QVERIFY(label->wordWrap());
            // Each line on one line of its own: a progress text broken mid-phrase reads as nonsense.
            for (const QString& line : text.split(u'\n'))
                QVERIFY2(metrics.horizontalAdvance(line) <= label->contentsRect().width(),
                         qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3")
                                        .arg(line)
                                        .arg(metrics.horizontalAdvance(line))
                                        .arg(label->contentsRect().width())));
            // All of them within its height.
            const QRect needed = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                                      int(label->alignment()) | Qt::TextWordWrap, text);
            QVERIFY2(needed.width() <= label->contentsRect().width() &&
                         needed.height() <= label->contentsRect().height(),
                     qPrintable(QStringLiteral("\"%1\" needs %2 x %3 px")
                                    .arg(text)
                                    .arg(needed.width())
                                    .arg(needed.height())));
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect room =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            QVERIFY2(metrics.horizontalAdvance(button->text()) <= room.width() &&
                         metrics.height() <= room.height(),
                     qPrintable(QStringLiteral("\"%1\" needs %2 x %3 px, has %4 x %5")
                                    .arg(button->text())
                                    .arg(metrics.horizontalAdvance(button->text()))
                                    .arg(metrics.height())
                                    .arg(room.width())
                                    .arg(room.height())));
        } else if (auto* frame = qobject_cast<QGroupBox*>(widget)) {
            QStyleOptionGroupBox option;
            option.initFrom(frame);
            option.text = frame->title();
            option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect title =
                frame->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, frame);
            QVERIFY2(frame->rect().contains(title), qPrintable(frame->title()));
            QVERIFY2(title.left() + metrics.horizontalAdvance(frame->title()) <= frame->width(),
                     qPrintable(frame->title()));
        }
        // Nothing of the progress part lies under Command1 or outside Frame1's contents.
        if (widget->parentWidget()->objectName() == u"Frame1" && name != u"Command1") {
            QVERIFY(!widget->geometry().intersects(
                dialog.findChild<QWidget*>(QStringLiteral("Command1"))->geometry()));
            QVERIFY(widget->parentWidget()->contentsRect().contains(widget->geometry()));
        }
    }

    // The restore frame lies below the two download frames, which keep their places; without a
    // backup store its button is disabled.
    void restoreFrameWithoutAStore()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QCOMPARE(dialog.size(), QSize(193, 429));
            QCOMPARE(child<QGroupBox>(&dialog, "Frame1")->geometry(), QRect(8, 8, 177, 159));
            QCOMPARE(child<QGroupBox>(&dialog, "Frame2")->geometry(), QRect(8, 174, 177, 174));
            const auto* frame = child<QGroupBox>(&dialog, "Frame3");
            QCOMPARE(frame->title(), QStringLiteral("还原"));
            QCOMPARE(frame->geometry(), QRect(8, 355, 177, 66));
            QPushButton* restore = button(dialog, "Command6");
            QCOMPARE(restore->parentWidget(), frame);
            QCOMPARE(restore->text(), QStringLiteral("还原原版"));
            QCOMPARE(restore->geometry(), QRect(32, 24, 113, 30));
            QVERIFY(frame->geometry().bottom() < dialog.height());
            QVERIFY(!restore->isEnabled());
        }));
    }

    // Install through the dialog, then restore: the host's files exactly as before, the added
    // files gone, and the main window reads the host version anew.
    void installThenRestore()
    {
        Fixture f;
        QVERIFY(f.start());
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());
        const QStringList hostFiles = filesBelow(f.install.folder());
        {
            ModalAnswerer installAnswers;
            QVERIFY(f.withDialog([&](Form3& dialog) {
                QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
            }));
            QCOMPARE(installAnswers.texts(), QStringList{kSuccess});
        }
        QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
        QTRY_COMPARE_WITH_TIMEOUT(f.window->records().get_build, kNewHostBuild, 8000);

        // While a package downloads, 还原原版 is not taken either.
        QVERIFY(QFile::remove(f.packageFile()));
        f.server.serveSlow(f.packagePath(), f.package.zip, 4096, 60);
        {
            ModalAnswerer forceAnswers({QMessageBox::Yes}); // "是否强制更新？"
            QVERIFY(f.withDialog([&](Form3& dialog) {
                // Below the button, that this localization is what is installed.
                QTRY_COMPARE(child<QLabel>(&dialog, "ProgressLabel")->text(),
                             QStringLiteral("已是最新（%1）").arg(f.manifest.ver));
                QVERIFY(button(dialog, "Command6")->isEnabled());
                QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
                QTRY_VERIFY(button(dialog, "CancelButton")->isVisible());
                QVERIFY(!button(dialog, "Command6")->isEnabled());
                QTest::mouseClick(button(dialog, "CancelButton"), Qt::LeftButton);
                QTRY_VERIFY(button(dialog, "Command1")->isEnabled());
                QVERIFY(button(dialog, "Command6")->isEnabled());
            }));
        }
        QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);

        ModalAnswerer restoreAnswers({QMessageBox::Yes});
        const qsizetype downloadsBefore = f.downloadRequests();
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QVERIFY(button(dialog, "Command6")->isEnabled());
            QTest::mouseClick(button(dialog, "Command6"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(restoreAnswers.seen().size(), 2, 5000);
            QVERIFY(!button(dialog, "Command6")->isEnabled());
            QVERIFY(button(dialog, "Command1")->isEnabled());
            // The next useful step has the keys, never a mirror.
            QTRY_COMPARE(dialog.focusWidget(), button(dialog, "Command1"));
            // At once 自动下载安装: the version installed before is forgotten, the restored one is
            // waited for, and compared with no question (the restored build is older).
            QVERIFY(f.window->records().get_build.isEmpty());
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(f.downloadRequests() > downloadsBefore, 10000);
            QCOMPARE(restoreAnswers.seen().size(), 2);
            QTest::mouseClick(button(dialog, "CancelButton"), Qt::LeftButton);
            QTRY_VERIFY(button(dialog, "Command1")->isEnabled());
        }));
        QCOMPARE(restoreAnswers.texts(),
                 (QStringList{
                     QStringLiteral("将放回 1 个原版文件，删除 1 个汉化添加的文件。\r\n\r\n是否还原为原版？"),
                     QStringLiteral("已还原为原版。\r\n\r\n放回 1 个原版文件，删除 1 个汉化添加的文件。")}));
        QCOMPARE(restoreAnswers.seen().first().buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QTRY_COMPARE_WITH_TIMEOUT(f.window->records().get_build, FakeInstallation::defaultBuild(), 8000);
        QStringList now = filesBelow(f.install.folder());
        now.removeIf([](const QString& entry) { return entry.startsWith(QStringLiteral("tqcn/")); });
        QStringList before = hostFiles;
        before.removeIf([](const QString& entry) { return entry.startsWith(QStringLiteral("tqcn/")); });
        QCOMPARE(now, before);
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QVERIFY2(log.contains(QStringLiteral("还原原版：完成，放回 1 个文件，删除 1 个文件")),
                 qPrintable(log));
    }

    // 还原原版 of 4,000 files runs in the extractor process: the dialog shows how far it is, and the
    // window keeps taking events throughout (no gap between two ticks of 200 ms or more).
    void largeRestoreKeepsTheWindowResponsive()
    {
        Fixture f;
        QVERIFY(f.start());
        const InstallPaths paths = f.install.paths();
        for (int i = 0; i < 4000; i += 2)
            QVERIFY(f.install.writeFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 50).arg(i), "host"));
        const InstallationTree hostTree = installationTree(f.install.folder());
        ZipMaker zip;
        for (int i = 0; i < 4000; ++i)
            zip.addFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 50).arg(i),
                        "cn " + QByteArray::number(i));
        const QString package = f.scratch.filePath(QStringLiteral("many.zip"));
        QVERIFY(zip.write(package));
        std::ostringstream log;
        tqcn_extract::StagedInstall installer(f.install.folder().toStdString(),
                                              QDir::cleanPath(paths.workingFolder()).toStdString(), log);
        QCOMPARE(installer.install(package.toStdString()).result,
                 tqcn_extract::StagedInstall::Result::Installed);

        ModalAnswerer answers({QMessageBox::Yes});
        QStringList texts;
        qint64 longestGapMs = 0;
        QElapsedTimer sinceTick;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (sinceTick.isValid())
                longestGapMs = qMax(longestGapMs, sinceTick.elapsed());
            sinceTick.restart();
        });
        QElapsedTimer clock;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            const ProgressSampler sampler(dialog, texts);
            QVERIFY(button(dialog, "Command6")->isEnabled());
            QTest::mouseClick(button(dialog, "Command6"), Qt::LeftButton);
            QTRY_COMPARE(answers.seen().size(), 1); // the question, answered Yes
            clock.start();
            ticker.start(20);
            QTRY_COMPARE_WITH_TIMEOUT(answers.seen().size(), 2, 120000);
            ticker.stop();
        }));
        qInfo("restore of 4000 files: %lld ms, longest gap between two ticks %lld ms",
              static_cast<long long>(clock.elapsed()), static_cast<long long>(longestGapMs));
        QVERIFY2(answers.texts().last().startsWith(QStringLiteral("已还原为原版。")),
                 qPrintable(answers.texts().last()));
        QVERIFY2(longestGapMs < 200, qPrintable(QString::number(longestGapMs)));
        QVERIFY2(texts.join(u'|').contains(QStringLiteral("正在还原 ")), qPrintable(texts.join(u'|')));
        QCOMPARE(installationTree(f.install.folder()), hostTree);
    }

    // With a package of an earlier version in the working folder, only what changed comes from the
    // server; the progress part says how much that is against the whole package, with speed and
    // time left; the package lands checked and installs as any other.
    void downloadsOnlyWhatChangedSinceAnEarlierPackage()
    {
        Fixture f;
        QByteArray images(1500 * 1024, Qt::Uninitialized);
        QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(images.data()), images.size() / 4);
        const auto packageWith = [&](const QByteArray& lang) {
            const QString file = f.scratch.filePath(QStringLiteral("with-images.zip"));
            ZipMaker()
                .addFolder(QStringLiteral("lib"))
                .addFile(QStringLiteral("lib/TQCore.jar"), f.package.jar)
                .addFile(QStringLiteral("lang/zh_CN.properties"), lang)
                .addFile(QStringLiteral("assets/images.dat"), images)
                .write(file);
            return readAll(file);
        };
        const QByteArray earlier = packageWith(ZipMaker::textLikeBytes(90000, 3));
        f.package.zip = packageWith(f.package.lang);
        f.manifest.md5_1 = md5Of(f.package.zip);
        QVERIFY(QDir().mkpath(f.install.paths().versionFolder(QStringLiteral("0.9"))));
        QVERIFY(writeAll(f.install.paths().packageFile(QStringLiteral("0.9"), QStringLiteral("1")), earlier));
        QVERIFY(f.start());
        f.server.setKeepAlive(true);
        f.server.setThrottle(32 * 1024);

        QStringList progressTexts;
        QPointer<Form3> watched;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            const QString text = watched ? child<QLabel>(watched, "ProgressLabel")->text() : QString();
            if (!text.isEmpty() && (progressTexts.isEmpty() || progressTexts.last() != text))
                progressTexts << text;
        });
        sampler.start(10);
        ModalAnswerer answerer;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            watched = &dialog;
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
        }));
        sampler.stop();

        QCOMPARE(answerer.texts(), QStringList{kSuccess});
        QCOMPARE(readAll(f.packageFile()), f.package.zip);
        QCOMPARE(readAll(f.install.paths().coreLibrary()), f.package.jar);
        for (const TestHttpServer::Request& request : f.server.requestsFor(f.packagePath()))
            QVERIFY2(!request.headers.value("range").isEmpty(), "the whole package was asked for");
        QVERIFY2(f.server.bytesSent() < f.package.zip.size() / 5,
                 qPrintable(QString::number(f.server.bytesSent())));
        const QRegularExpression patch(
            QStringLiteral("^只需下载[\\d.]+ KB / 1\\.\\d+ MB\n[\\d.]+ [KM]?B/s，剩余\\d+秒$"));
        QVERIFY2(progressTexts.indexOf(patch) >= 0, qPrintable(progressTexts.join(u'|')));
    }

    // TerraQuill running from the install folder (it holds the core library open): asked before
    // anything is extracted or restored, titled for the flow, with buttons that say what they do;
    // cancelling leaves everything as it was, the dialog Ready, and a word on the progress line.
    void asksWhileTerraQuillRuns_data()
    {
        QTest::addColumn<bool>("restoring");
        QTest::newRow("install") << false;
        QTest::newRow("restore") << true;
    }
    void asksWhileTerraQuillRuns()
    {
        QFETCH(bool, restoring);
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        if (restoring) {
            // An installation first, so that there is something to restore.
            ModalAnswerer installed;
            QVERIFY(f.withDialog([&](Form3& dialog) {
                QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
                QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 10000);
            }));
            QCOMPARE(installed.texts(), QStringList{kSuccess});
        }
        const RunningTerraQuill running(f.scratch.path(), f.install.paths().coreLibrary());
        QVERIFY(running.holds());
        const QByteArray hostLibrary = readAll(f.install.paths().coreLibrary());

        // Restoring asks "是否还原为原版？" first.
        ModalAnswerer answerer(restoring
                                   ? QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}
                                   : QList<QMessageBox::StandardButton>{QMessageBox::No});
        QString progressLine;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, restoring ? "Command6" : "Command1"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), restoring ? 2 : 1, 6000);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
            progressLine = child<QLabel>(&dialog, "ProgressLabel")->text();
        }));
        const ModalAnswerer::Seen asked = answerer.seen().last();
        const QString flow = restoring ? QStringLiteral("还原") : QStringLiteral("安装");
        QCOMPARE(asked.text,
                 QStringLiteral("检测到TerraQuill正在运行，请先关闭TerraQuill，然后点击“已关闭，继续%1”。")
                     .arg(flow));
        QCOMPARE(asked.title, restoring ? QStringLiteral("还原") : QStringLiteral("更新汉化"));
        QCOMPARE(asked.buttonTexts,
                 (QStringList{QStringLiteral("已关闭，继续") + flow, QStringLiteral("取消") + flow}));
        QCOMPARE(progressLine, QStringLiteral("已取消%1：TerraQuill在运行").arg(flow));
        QCOMPARE(readAll(f.install.paths().coreLibrary()), hostLibrary);
        QCOMPARE(QFileInfo::exists(f.installed(QStringLiteral("lang"))), restoring);
    }
};

TQCN_TEST_MAIN(TestForm3)
#include "tst_form3.moc"
