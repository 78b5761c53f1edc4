// The main window against a real update server on 127.0.0.1: manifest fetch, announcement
// ticker and the updater's own update link.
#include "app/Form1.h"
#include "core/AppInfo.h"
#include "platform/ChineseCodePage.h"
#include "tests/support/BrowserCatcher.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"
#include "ui/QtChinese.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QByteArray manifestText(const QString& gg, const QString& cxVer = QStringLiteral("1.0.3"),
                        const QString& cxDl = QStringLiteral("http://127.0.0.1:9/tqcn-updater"))
{
    const QString text = QStringLiteral("[other]\r\ngg=not this one\r\n[terraquill]\r\ngg=%1\r\n"
                                        "tq_cn_ver=2.4.1-cn3\r\ntq_cn_build=20261201120000\r\n"
                                        "tq_cn_md5_1=0123456789ABCDEF0123456789ABCDEF\r\n"
                                        "tq_cn_md5_2=FEDCBA9876543210FEDCBA9876543210\r\ncx_ver=%2\r\n"
                                        "cx_dl=%3\r\nmcbbs_dl=https://a.example/1\r\n"
                                        "9dm_dl=https://b.example/2\r\n3dm_dl=https://c.example/3\r\n"
                                        "stcn_dl=https://d.example/4\r\n")
                             .arg(gg, cxVer, cxDl);
    return ChineseCodePage::encode(text);
}

} // namespace

class TestForm1Manifest : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        FakeInstallation install;
        TestHttpServer server;
        std::unique_ptr<Form1> window;

        QLabel* label(const char* name) const
        {
            return window->findChild<QLabel*>(QString::fromLatin1(name));
        }
        QTimer* timer(const char* name) const
        {
            return window->findChild<QTimer*>(QString::fromLatin1(name));
        }
        bool start()
        {
            if (!install.isValid() || !server.listen())
                return false;
            qputenv("TQCN_UPDATE_URL", server.url(QStringLiteral("/")).toString().toUtf8());
            window = std::make_unique<Form1>(install.folder());
            if (!window->load())
                return false;
            window->show();
            return QTest::qWaitForWindowExposed(window.get());
        }
    };

private Q_SLOTS:
    void initTestCase() { QVERIFY(installQtChinese()); }

    void waitsWhileTheServerFails_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::newRow("404") << "404";
        QTest::newRow("500") << "500";
        QTest::newRow("dropped") << "drop";
        QTest::newRow("truncated") << "truncated";
    }
    void waitsWhileTheServerFails()
    {
        QFETCH(QString, behaviour);
        Fixture f;
        const QString path = QStringLiteral("/tq.ini");
        if (behaviour == u"404" || behaviour == u"500")
            f.server.serveStatus(path, behaviour.toInt());
        else if (behaviour == u"drop")
            f.server.serveDrop(path);
        else
            f.server.serveTruncated(path, manifestText(QStringLiteral("半截")).left(40), 400);
        ModalAnswerer answerer;
        QVERIFY(f.start());
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("00.00.00(00000000000000)"));
        QCOMPARE(f.label("Label10")->text(), QStringLiteral("00.00.00"));

        QTRY_VERIFY_WITH_TIMEOUT(f.server.requestsFor(path).size() >= 3, 8000);
        // The waiting text stays; after a few attempts word of the unreachable server follows it.
        QVERIFY2(f.label("Label15")->text().startsWith(QStringLiteral("正在获取公告...")),
                 qPrintable(f.label("Label15")->text()));
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QCOMPARE(f.label("Label10")->text(), QStringLiteral("正在获取版本..."));
        QVERIFY(f.timer("Timer3")->isActive());
        QVERIFY(!QFileInfo::exists(f.install.paths().manifestFile()));
        QVERIFY(answerer.seen().isEmpty());
        QVERIFY(f.window->records().manifest.gg.isEmpty());

        // Each attempt asks with the time of its own second: once attempts fall in two seconds,
        // two texts are seen (on a loaded machine the first few may share one second).
        const auto queries = [&] {
            QSet<QString> seen;
            for (const TestHttpServer::Request& request : f.server.requestsFor(path))
                seen << request.query;
            return seen;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(queries().size() >= 2,
                                  qPrintable(QStringList(queries().values()).join(u'|')), 15000);
    }

    // While the server keeps failing, the attempts are spaced out: 1, 2, 4 and 8 s after each
    // failure. The times are the server's, taken as each request arrives.
    void backsOffWhileTheServerFails()
    {
        Fixture f;
        const QString path = QStringLiteral("/tq.ini");
        f.server.serveStatus(path, 500);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> arrived;
        connect(&f.server, &TestHttpServer::requestReceived, this,
                [&](const TestHttpServer::Request& request) {
                    if (request.path == path)
                        arrived << clock.elapsed();
                });
        QVERIFY(f.start());
        QTRY_VERIFY_WITH_TIMEOUT(arrived.size() >= 5, 60000);
        const QList<qint64> pauses{1000, 2000, 4000, 8000};
        for (qsizetype i = 0; i < pauses.size(); ++i) {
            const qint64 gap = arrived[i + 1] - arrived[i];
            QVERIFY2(gap >= pauses[i], qPrintable(QStringLiteral("gap %1: %2 ms").arg(i + 1).arg(gap)));
        }
        QVERIFY(f.timer("Timer3")->isActive());
    }

    // A server that answers with an error is not called unreachable: the line says what it is.
    void saysWhyTheManifestDoesNotCome_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<QString>("announcement");
        QTest::addColumn<bool>("serverError");
        QTest::newRow("404") << "404"
                             << "正在获取公告...（更新服务器出错，正在重试……）" << true;
        QTest::newRow("500") << "500"
                             << "正在获取公告...（更新服务器出错，正在重试……）" << true;
        QTest::newRow("dropped") << "drop"
                                 << "正在获取公告...（无法连接到更新服务器，正在重试……）" << false;
    }
    void saysWhyTheManifestDoesNotCome()
    {
        QFETCH(QString, behaviour);
        QFETCH(QString, announcement);
        QFETCH(bool, serverError);
        Fixture f;
        const QString path = QStringLiteral("/tq.ini");
        if (behaviour == u"drop")
            f.server.serveDrop(path);
        else
            f.server.serveStatus(path, behaviour.toInt());
        QVERIFY(f.start());
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label15")->text(), announcement, 20000);
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QVERIFY(f.window->records().serverUnreachable);
        QCOMPARE(f.window->records().serverError, serverError);
    }

    void refusedConnection()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        FakeInstallation install;
        qputenv("TQCN_UPDATE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
        Form1 window(install.folder());
        QVERIFY(window.load());
        ModalAnswerer answerer;
        QTRY_COMPARE_WITH_TIMEOUT(window.findChild<QLabel*>(QStringLiteral("Label5"))->text(),
                                  QStringLiteral("正在获取版本..."), 5000);
        QTest::qWait(1500);
        QVERIFY(window.findChild<QTimer*>(QStringLiteral("Timer3"))->isActive());
        QVERIFY(answerer.seen().isEmpty());
    }

    void stalledServer()
    {
        Fixture f;
        f.server.serveStall(QStringLiteral("/tq.ini"), "[terraquill]\r\n", 4000);
        ModalAnswerer answerer;
        QVERIFY(f.start());
        // The waiting texts while the first attempt waits for its answer.
        QTRY_COMPARE(f.server.requestsFor(QStringLiteral("/tq.ini")).size(), 1);
        QTest::qWait(3000);
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QVERIFY(f.timer("Timer3")->isActive());
        QVERIFY(!QFileInfo::exists(f.install.paths().manifestFile()));
        QVERIFY(answerer.seen().isEmpty());
        // The window kept painting and ticking meanwhile: one attempt at a time.
        QCOMPARE(f.server.requestsFor(QStringLiteral("/tq.ini")).size(), 1);
    }

    void readsTheManifestOnceItArrives()
    {
        Fixture f;
        const QString path = QStringLiteral("/tq.ini");
        f.server.serveStatus(path, 404);
        QVERIFY(f.start());
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label5")->text(), QStringLiteral("正在获取版本..."), 5000);

        f.server.serveBytes(path, manifestText(QStringLiteral("新版汉化已发布")), "text/plain");
        // The next attempt comes after the pause that the failures so far ask for.
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label5")->text(), QStringLiteral("2.4.1-cn3(20261201120000)"),
                                  20000);
        QCOMPARE(f.label("Label15")->text(), QStringLiteral("新版汉化已发布"));
        QCOMPARE(f.label("Label10")->text(), QStringLiteral("1.0.3"));
        QVERIFY(!f.timer("Timer3")->isActive());

        const ManifestRecord& m = f.window->records().manifest;
        QCOMPARE(m.gg, QStringLiteral("新版汉化已发布"));
        QCOMPARE(m.tq_cn_ver, QStringLiteral("2.4.1-cn3"));
        QCOMPARE(m.tq_cn_build, QStringLiteral("20261201120000"));
        QCOMPARE(m.tq_cn_md5_1, QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        QCOMPARE(m.tq_cn_md5_2, QStringLiteral("FEDCBA9876543210FEDCBA9876543210"));
        QCOMPARE(m.cx_dl, QStringLiteral("http://127.0.0.1:9/tqcn-updater"));
        QCOMPARE(m.mcbbs_dl, QStringLiteral("https://a.example/1"));
        QCOMPARE(m.jdm_dl, QStringLiteral("https://b.example/2"));
        QCOMPARE(m.sdm_dl, QStringLiteral("https://c.example/3"));
        QCOMPARE(m.stcn_dl, QStringLiteral("https://d.example/4"));
        QVERIFY(QFileInfo(f.install.paths().manifestFile()).isFile());

        // No further attempts once read.
        const qsizetype asked = f.server.requestsFor(path).size();
        QTest::qWait(2500);
        QCOMPARE(f.server.requestsFor(path).size(), asked);
    }

    void missingKeysAndForeignPages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no terraquill section") << QByteArray("<html><body>维护中</body></html>");
        QTest::newRow("section without keys") << QByteArray("[terraquill]\r\nother=1\r\n");
        QTest::newRow("empty file") << QByteArray();
    }
    void missingKeysAndForeignPages()
    {
        QFETCH(QByteArray, body);
        Fixture f;
        f.server.serveBytes(QStringLiteral("/tq.ini"), body, "text/html");
        QVERIFY(f.start());
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label5")->text(), QStringLiteral("()"), 5000);
        QCOMPARE(f.label("Label15")->text(), QString());
        QCOMPARE(f.label("Label10")->text(), QString());
        QVERIFY(!f.timer("Timer3")->isActive());
    }

    void longAnnouncementIsCutAndScrolls()
    {
        Fixture f;
        QString gg;
        for (int i = 0; gg.size() < 130; ++i)
            gg += QStringLiteral("汉化公告%1").arg(i % 10);
        gg.truncate(130);
        f.server.serveBytes(QStringLiteral("/tq.ini"), manifestText(gg));
        QVERIFY(f.start());
        QTRY_VERIFY_WITH_TIMEOUT(f.window->records().manifest.gg == gg.left(127), 5000);

        // Too long for the line: it moves one character per half second and cycles.
        QLabel* label = f.label("Label15");
        const QString first = label->text();
        QTRY_VERIFY_WITH_TIMEOUT(label->text() != first, 2000);
        const QString now = label->text();
        QCOMPARE(now.size(), 127);
        const qsizetype shift = (first + first).indexOf(now);
        QVERIFY(shift > 0);
        QCOMPARE(label->width(),
                 127 * 12 - (gg.left(127).count(QRegularExpression(QStringLiteral("[0-9]"))) * 6));
    }

    void shortAnnouncementStays()
    {
        Fixture f;
        f.server.serveBytes(QStringLiteral("/tq.ini"), manifestText(QStringLiteral("短公告")));
        QVERIFY(f.start());
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label15")->text(), QStringLiteral("短公告"), 5000);
        QTest::qWait(1200);
        QCOMPARE(f.label("Label15")->text(), QStringLiteral("短公告"));
    }

    void selfUpdateLink_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<bool>("download");
        QTest::newRow("same version") << "1.0.3"
                                      << "程序已经是最新版本，无需更新！" << false;
        QTest::newRow("older version") << "1.0.2"
                                       << "" << false;
        QTest::newRow("1.0.10 sorts before 1.0.3") << "1.0.10"
                                                   << "" << false;
        QTest::newRow("newer version") << "1.1.0"
                                       << "" << true;
    }
    void selfUpdateLink()
    {
        QFETCH(QString, latest);
        QFETCH(QString, notice);
        QFETCH(bool, download);
        Fixture f;
        f.server.serveStatus(QStringLiteral("/tq.ini"), 404);
        QVERIFY(f.start());
        QLabel* link = f.label("Label11");

        // Before the manifest has been read.
        {
            ModalAnswerer answerer;
            QTest::mouseClick(link, Qt::LeftButton);
            QTRY_COMPARE(answerer.texts(), QStringList{QStringLiteral("无法获取最新版本信息！")});
        }
        f.server.serveBytes(QStringLiteral("/tq.ini"), manifestText(QStringLiteral("公告"), latest));
        // The next attempt comes after the pause that the failures so far ask for.
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label10")->text(), latest, 20000);

        ModalAnswerer answerer;
        QTest::mouseClick(link, Qt::LeftButton);
        if (download) {
            // The newer updater goes to the download dialog, which first asks where to save it.
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = f.window->findChild<QFileDialog*>()) != nullptr && dialog->isVisible());
            QCOMPARE(dialog->selectedFiles().value(0).section(u'/', -1), QStringLiteral("tqcn-updater"));
            dialog->reject();
        } else {
            QTest::qWait(300);
            QVERIFY(!f.window->findChild<QFileDialog*>());
        }
        QCOMPARE(answerer.texts(), notice.isEmpty() ? QStringList() : QStringList{notice});
    }

    // Once the newer updater is saved, the notice says what to do with it.
    void savedUpdaterSaysWhatToDoNext()
    {
        Fixture f;
        QVERIFY(f.start());
        const QString address = f.server.url(QStringLiteral("/tqcn-updater")).toString();
        f.server.serveBytes(QStringLiteral("/tqcn-updater"), QByteArray(4096, '\x7f'));
        f.server.serveBytes(QStringLiteral("/tq.ini"),
                            manifestText(QStringLiteral("公告"), QStringLiteral("1.1.0"), address));
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label10")->text(), QStringLiteral("1.1.0"), 5000);
        QTemporaryDir saveTo;
        const QString target = saveTo.filePath(QStringLiteral("tqcn-updater"));

        ModalAnswerer answerer;
        QTest::mouseClick(f.label("Label11"), Qt::LeftButton);
        QFileDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = f.window->findChild<QFileDialog*>()) != nullptr && dialog->isVisible());
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(target);
        QTest::mouseClick(
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Save),
            Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.texts().size(), 1, 10000);
        QCOMPARE(
            answerer.texts().first(),
            QStringLiteral("下载完成：%1\n\n请关闭本程序，再用这个新文件替换TerraQuill安装目录中的本程序。")
                .arg(QDir::toNativeSeparators(target)));
    }

    // The newer updater's address: whatever a browser takes goes to the download dialog; anything
    // else is explained, without telling the player to wait for what has already come.
    void selfUpdateAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("savedName"); // empty: refused
        QTest::addColumn<QString>("notice");
        QTest::newRow("blank, bar and brace") << "http://127.0.0.1:9/dl/{1.1}/tq updater|new"
                                              << "tq updater|new"
                                              << "";
        QTest::newRow("other scheme")
            << "ftp://127.0.0.1/tqcn-updater"
            << ""
            << "新版本的下载地址“ftp://127.0.0.1/tqcn-updater”不是 http 或 https 网址，"
               "无法下载。\r\n\r\n请稍后重新启动本程序再试。";
        QTest::newRow("none") << ""
                              << ""
                              << "服务器没有提供新版本的下载地址。\r\n\r\n请稍后重新启动本程序再试。";
    }
    void selfUpdateAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, savedName);
        QFETCH(QString, notice);
        Fixture f;
        f.server.serveBytes(QStringLiteral("/tq.ini"),
                            manifestText(QStringLiteral("公告"), QStringLiteral("1.1.0"), address));
        QVERIFY(f.start());
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label10")->text(), QStringLiteral("1.1.0"), 5000);

        ModalAnswerer answerer;
        QTest::mouseClick(f.label("Label11"), Qt::LeftButton);
        if (!savedName.isEmpty()) {
            QFileDialog* dialog = nullptr;
            QTRY_VERIFY((dialog = f.window->findChild<QFileDialog*>()) != nullptr && dialog->isVisible());
            QCOMPARE(dialog->selectedFiles().value(0).section(u'/', -1), savedName);
            dialog->reject();
            QCOMPARE(answerer.texts(), QStringList());
        } else {
            QTRY_COMPARE(answerer.texts(), QStringList{notice});
            QVERIFY(!f.window->findChild<QFileDialog*>());
        }
    }

    void officialSiteGoesToTheBrowser()
    {
        BrowserCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        Fixture f;
        f.server.serveStatus(QStringLiteral("/tq.ini"), 404);
        QVERIFY(f.start());
        QTest::mouseClick(f.window->findChild<QWidget*>(QStringLiteral("Command3")), Qt::LeftButton);
        QCOMPARE(catcher.opened.size(), 1);
        QCOMPARE(catcher.opened.first().scheme(), QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // An answer over 64 KiB is no manifest: refused without reading it whole, and asked for again.
    void refusesAnOversizedManifest()
    {
        Fixture f;
        QByteArray huge = manifestText(QStringLiteral("过大"));
        huge += QByteArray(10 * 1024 * 1024, 'x');
        f.server.serveUnsized(QStringLiteral("/tq.ini"), huge);
        QVERIFY(f.start());
        QTRY_VERIFY_WITH_TIMEOUT(f.server.requestsFor(QStringLiteral("/tq.ini")).size() >= 2, 8000);
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QVERIFY(f.timer("Timer3")->isActive());
        QVERIFY(!QFileInfo::exists(f.install.paths().manifestFile()));
        // A fetch may be under way again by now; whatever it holds stays within the cap.
        QVERIFY(QFileInfo(f.install.paths().manifestFile() + QStringLiteral(".part")).size() <= 64 * 1024);
        QVERIFY(!f.window->records().manifestRead);
        const QString log = QString::fromUtf8([&] {
            QFile file(f.install.paths().logFile());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }());
        QVERIFY2(log.contains(QStringLiteral("内容过大")), qPrintable(log));
    }

    // A slow first answer: from the first request on, the labels say that the manifest is on its
    // way, never the design texts, which read as "no announcement" and "no version".
    void waitingTextsFromTheFirstRequest()
    {
        Fixture f;
        f.server.serveStall(QStringLiteral("/tq.ini"), "[terraquill]\r\n", 4000);
        QVERIFY(f.start());
        QTRY_COMPARE(f.server.openConnections(), 1);
        QCOMPARE(f.label("Label15")->text(), QStringLiteral("正在获取公告..."));
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QCOMPARE(f.label("Label10")->text(), QStringLiteral("正在获取版本..."));
    }

    // A server that cannot be reached, whether it drops each connection (attempts fail at once) or takes the
    // connection and never answers (the first attempt runs on): after a few failed attempts or a
    // few seconds the announcement line says so, beside the waiting text, and the update dialog
    // points to the homepage and the QQ group instead of asking the player to wait.
    void tellsWhenTheServerCannotBeReached_data()
    {
        QTest::addColumn<bool>("stalled");
        QTest::newRow("connection dropped") << false;
        QTest::newRow("no answer") << true;
    }
    void tellsWhenTheServerCannotBeReached()
    {
        QFETCH(bool, stalled);
        Fixture f;
        if (stalled)
            f.server.serveStall(QStringLiteral("/tq.ini"), "[terraquill]\r\n", 4000);
        else
            f.server.serveDrop(QStringLiteral("/tq.ini"));
        QVERIFY(f.start());
        const QString unreachable = QStringLiteral("正在获取公告...（无法连接到更新服务器，正在重试……）");
        QTRY_COMPARE_WITH_TIMEOUT(f.label("Label15")->text(), unreachable, 14000);
        QCOMPARE(f.label("Label5")->text(), QStringLiteral("正在获取版本..."));
        QVERIFY(f.timer("Timer3")->isActive());

        // 更新汉化, then 自动下载安装: the notice says what else the player can do.
        ModalAnswerer answerer;
        QTimer::singleShot(0, this, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog)
                return;
            QTest::mouseClick(dialog->findChild<QWidget*>(QStringLiteral("Command1")), Qt::LeftButton);
            dialog->close();
        });
        QTest::mouseClick(f.window->findChild<QWidget*>(QStringLiteral("Command2")), Qt::LeftButton);
        QCOMPARE(answerer.texts(),
                 QStringList{QStringLiteral(
                                 "无法连接到更新服务器，本程序仍在自动重试……\r\n\r\n"
                                 "也可以到汉化组主页 tqcn-project.org 下载汉化，或加入交流QQ群 %1 寻求帮助。")
                                 .arg(AppInfo::supportGroupNumber())});
    }

    // While the manifest server says nothing, the window takes clicks, starts no second fetch, and
    // its close box ends the fetch and closes at once.
    void staysUsableWhileTheManifestServerStalls()
    {
        Fixture f;
        f.server.serveStall(QStringLiteral("/tq.ini"), "[terraquill]\r\n", 4000);
        QVERIFY(f.start());
        QTRY_COMPARE(f.server.openConnections(), 1);
        QTest::qWait(2500); // two more ticks
        QCOMPARE(f.server.requestsFor(QStringLiteral("/tq.ini")).size(), 1);

        // The sponsor dialog opens on a click and closes again, the fetch still running.
        bool opened = false;
        QTimer::singleShot(0, this, [&] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                opened = dialog->windowTitle() == QStringLiteral("赞助我们");
                dialog->reject();
            }
        });
        QTest::mouseClick(f.window->findChild<QWidget*>(QStringLiteral("Command4")), Qt::LeftButton);
        QVERIFY(opened);
        QCOMPARE(f.server.openConnections(), 1);

        QElapsedTimer clock;
        clock.start();
        QVERIFY(f.window->close());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE(f.server.openConnections(), 0);
        // A fetch may be under way again by now; whatever it holds stays within the cap.
        QVERIFY(QFileInfo(f.install.paths().manifestFile() + QStringLiteral(".part")).size() <= 64 * 1024);
    }
};

TQCN_TEST_MAIN(TestForm1Manifest)
#include "tst_form1_manifest.moc"
