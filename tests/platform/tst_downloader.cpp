#include "platform/Downloader.h"
#include "tests/support/TestHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every file in the folder, hidden ones included, so that a left-over temporary file shows.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

qint64 peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024; // KiB on Linux
}

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void downloadsCompleteBodyAndReplacesTarget();
    void downloadsFilesServedFromFolder_data();
    void downloadsFilesServedFromFolder();
    void largeDownloadDoesNotHoldBodyInMemory();
    void failuresLeaveNoFile_data();
    void failuresLeaveNoFile();
    void stallEndsWithinTimeout();
    void followsRedirects_data();
    void followsRedirects();
    void stopsEndlessRedirects();
    void unusableTargetOrAddressFailsBeforeAnyRequest_data();
    void unusableTargetOrAddressFailsBeforeAnyRequest();
    void reportsIncreasingProgressWithTotal();
    void throttlesProgress();
    void cancelEndsTransferAndLeavesNoFile();
    void quittingApplicationAbortsBlockingDownload();
    void pathChangesBehaviourWhileRunning();

private:
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString target() const { return m_dir->filePath(QStringLiteral("target.bin")); }
};

void TestDownloader::init()
{
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->listen());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestDownloader::downloadsCompleteBodyAndReplacesTarget()
{
    const QByteArray body = randomBytes(300 * 1024);
    m_server->serveBytes(QStringLiteral("/file.bin"), body);
    writeFile(target(), "older content");

    // The program names itself by its executable and the version it registered at start.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.3"));
    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/file.bin?x=1")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.httpStatus, 200);
    QCOMPARE(result.bytes, body.size());
    QVERIFY(readFile(target()) == body);
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("target.bin")});

    const QList<TestHttpServer::Request> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].method, QByteArray("GET"));
    QCOMPARE(requests[0].query, QStringLiteral("x=1"));
    const QByteArray program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toUtf8();
    QCOMPARE(requests[0].headers.value("user-agent"), program + "/1.0.3");
    QCOMPARE(requests[0].headers.value("cache-control"), QByteArray("no-cache"));
    QCOMPARE(requests[0].headers.value("accept-encoding"), QByteArray("identity"));
}

void TestDownloader::downloadsFilesServedFromFolder_data()
{
    QTest::addColumn<qsizetype>("size"); // -1: no such file

    // The server streams files in slices of 256 KiB: sizes on both sides of that, and one that
    // needs many rounds of topping up the socket.
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1);
    QTest::newRow("one slice") << qsizetype(256 * 1024);
    QTest::newRow("one slice and a byte") << qsizetype(256 * 1024 + 1);
    QTest::newRow("many slices") << qsizetype(9 * 1024 * 1024 + 7);
    QTest::newRow("missing") << qsizetype(-1);
}

void TestDownloader::downloadsFilesServedFromFolder()
{
    QFETCH(qsizetype, size);
    const QString folder = m_dir->filePath(QStringLiteral("served"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/packs")));
    const QByteArray body = randomBytes(qMax<qsizetype>(size, 0));
    if (size >= 0)
        writeFile(folder + QStringLiteral("/packs/file.bin"), body);
    m_server->serveFolder(folder);

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/packs/file.bin")), target());

    if (size < 0) {
        QVERIFY(!result.ok);
        QCOMPARE(result.httpStatus, 404);
        QVERIFY(!QFile::exists(target()));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.bytes, size);
    QVERIFY(readFile(target()) == body);
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestDownloader::largeDownloadDoesNotHoldBodyInMemory()
{
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here");
#endif
    // Written a slice at a time, so that making the file does not raise the peak either.
    constexpr qint64 size = 120 * 1024 * 1024;
    const QString folder = m_dir->filePath(QStringLiteral("served"));
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/big.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray slice = randomBytes(1024 * 1024);
    for (qint64 written = 0; written < size; written += slice.size())
        QCOMPARE(file.write(slice), slice.size());
    file.close();
    m_server->serveFolder(folder);
    const qint64 peakBefore = peakResidentBytes();

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/big.bin")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.bytes, size);
    QCOMPARE(QFileInfo(target()).size(), size);
    const qint64 growth = peakResidentBytes() - peakBefore;
    QVERIFY2(growth < 32 * 1024 * 1024,
             qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(growth / (1024 * 1024))));
}

void TestDownloader::failuresLeaveNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("existingTarget");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("expectedStatus");

    struct Case
    {
        const char* kind;
        QString error;
        int status;
    };
    const QList<Case> cases = {
        {"404", QStringLiteral("服务器返回错误 404"), 404},
        {"500", QStringLiteral("服务器返回错误 500"), 500},
        {"refused", QStringLiteral("无法连接到服务器"), 0},
        {"dropped", QStringLiteral("服务器关闭了连接"), 0},
        {"truncated", QStringLiteral("下载不完整（已收到 1000 / 5000 字节）"), 200},
        {"redirect-to-404", QStringLiteral("服务器返回错误 404"), 404},
    };
    for (const Case& c : cases) {
        QTest::addRow("%s, no file before", c.kind)
            << QString::fromLatin1(c.kind) << false << c.error << c.status;
        QTest::addRow("%s, file before", c.kind)
            << QString::fromLatin1(c.kind) << true << c.error << c.status;
    }
}

void TestDownloader::failuresLeaveNoFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, existingTarget);
    QFETCH(QString, expectedError);
    QFETCH(int, expectedStatus);

    const QString path = QStringLiteral("/file.bin");
    QUrl url = m_server->url(path);
    if (kind == u"404")
        m_server->serveStatus(path, 404);
    else if (kind == u"500")
        m_server->serveStatus(path, 500);
    else if (kind == u"refused")
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/file.bin").arg(closedPort()));
    else if (kind == u"dropped")
        m_server->serveDrop(path);
    else if (kind == u"truncated")
        m_server->serveTruncated(path, randomBytes(1000), 5000);
    else if (kind == u"redirect-to-404")
        m_server->serveRedirect(path, QStringLiteral("/missing.bin"));
    const QByteArray before = "the version already there";
    if (existingTarget)
        writeFile(target(), before);

    const DownloadResult result = downloadToFile(url, target());

    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    QVERIFY2(result.error.contains(expectedError), qPrintable(result.error));
    QCOMPARE(result.httpStatus, expectedStatus);
    if (existingTarget) {
        QCOMPARE(readFile(target()), before);
        QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("target.bin")});
    } else {
        QCOMPARE(filesIn(m_dir->path()), QStringList());
    }
}

void TestDownloader::stallEndsWithinTimeout()
{
    m_server->serveStall(QStringLiteral("/stall.bin"), randomBytes(2000), 100000);
    DownloadOptions options;
    options.stallTimeoutMs = 1000;
    QElapsedTimer clock;
    clock.start();

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/stall.bin")), target(), options);

    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 900 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(QStringLiteral("超时")), qPrintable(result.error));
    QCOMPARE(filesIn(m_dir->path()), QStringList());
    // The client gave up the connection; the server did not.
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestDownloader::followsRedirects_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QStringList>("expectedPaths");

    QTest::newRow("relative") << QStringLiteral("/real.bin")
                              << QStringList{QStringLiteral("/start"), QStringLiteral("/real.bin")};
    QTest::newRow("absolute") << QStringLiteral("http://127.0.0.1:%1/real.bin")
                              << QStringList{QStringLiteral("/start"), QStringLiteral("/real.bin")};
    QTest::newRow("two hops") << QStringLiteral("/hop")
                              << QStringList{QStringLiteral("/start"), QStringLiteral("/hop"),
                                             QStringLiteral("/real.bin")};
}

void TestDownloader::followsRedirects()
{
    QFETCH(QString, location);
    QFETCH(QStringList, expectedPaths);
    if (location.contains(u'%'))
        location = location.arg(m_server->port());
    const QByteArray body = randomBytes(5000);
    m_server->serveRedirect(QStringLiteral("/start"), location);
    m_server->serveRedirect(QStringLiteral("/hop"), QStringLiteral("/real.bin"), 307);
    m_server->serveBytes(QStringLiteral("/real.bin"), body);

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/start")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.httpStatus, 200);
    QVERIFY(readFile(target()) == body);
    // Qt may send a hop's request twice when the server closed the previous connection under
    // it; what counts is the chain of addresses asked for.
    QStringList paths;
    for (const TestHttpServer::Request& request : m_server->requests()) {
        if (paths.isEmpty() || paths.last() != request.path)
            paths << request.path;
    }
    QCOMPARE(paths, expectedPaths);
}

void TestDownloader::stopsEndlessRedirects()
{
    m_server->serveRedirect(QStringLiteral("/loop"), QStringLiteral("/loop"));

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/loop")), target());

    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(QStringLiteral("重定向")), qPrintable(result.error));
    // Ten redirects are followed; Qt may send some of the requests twice (see above).
    QVERIFY(m_server->requests().size() >= 11);
    QVERIFY(m_server->requests().size() <= 22);
    QCOMPARE(filesIn(m_dir->path()), QStringList());
}

void TestDownloader::unusableTargetOrAddressFailsBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("relativeTarget");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expectedError");

    const QString good = QStringLiteral("/file.bin");
    QTest::newRow("folder missing") << QStringLiteral("no-such-folder/target.bin") << good
                                    << QStringLiteral("不存在");
    QTest::newRow("parent is a file")
        << QStringLiteral("plain-file/target.bin") << good << QStringLiteral("不存在");
    QTest::newRow("target is a folder")
        << QStringLiteral("a-folder") << good << QStringLiteral("无法写入文件");
    QTest::newRow("not http") << QStringLiteral("target.bin") << QStringLiteral("ftp://127.0.0.1/file.bin")
                              << QStringLiteral("只能下载 http 或 https 地址");
}

void TestDownloader::unusableTargetOrAddressFailsBeforeAnyRequest()
{
    QFETCH(QString, relativeTarget);
    QFETCH(QString, address);
    QFETCH(QString, expectedError);
    m_server->serveBytes(QStringLiteral("/file.bin"), "content");
    writeFile(m_dir->filePath(QStringLiteral("plain-file")), "x");
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("a-folder")));
    const QUrl url = address.startsWith(u'/') ? m_server->url(address) : QUrl(address);

    const DownloadResult result = downloadToFile(url, m_dir->filePath(relativeTarget));

    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(expectedError), qPrintable(result.error));
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("plain-file")});
}

void TestDownloader::reportsIncreasingProgressWithTotal()
{
    const QByteArray body = randomBytes(64 * 1024);
    m_server->serveSlow(QStringLiteral("/slow.bin"), body, 8 * 1024, 150);
    QList<qint64> received;
    QList<qint64> totals;
    DownloadOptions options;
    options.progress = [&](qint64 r, qint64 t) {
        received << r;
        totals << t;
    };

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/slow.bin")), target(), options);

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY2(received.size() >= 4, qPrintable(QString::number(received.size())));
    for (qsizetype i = 1; i < received.size(); ++i)
        QVERIFY(received[i] > received[i - 1]);
    QCOMPARE(received.last(), body.size());
    QCOMPARE(totals, QList<qint64>(totals.size(), body.size()));
}

void TestDownloader::throttlesProgress()
{
    const QByteArray body = randomBytes(16 * 1024 * 1024);
    m_server->serveBytes(QStringLiteral("/big.bin"), body);
    qsizetype calls = 0;
    qint64 last = 0;
    DownloadOptions options;
    options.progress = [&](qint64 r, qint64) {
        ++calls;
        last = r;
    };
    QElapsedTimer clock;
    clock.start();

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/big.bin")), target(), options);

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(last, body.size());
    // At most one update per 100 ms, plus the first and the last one.
    QVERIFY2(calls <= clock.elapsed() / 100 + 2,
             qPrintable(QStringLiteral("%1 calls in %2 ms").arg(calls).arg(clock.elapsed())));
}

void TestDownloader::cancelEndsTransferAndLeavesNoFile()
{
    m_server->serveSlow(QStringLiteral("/slow.bin"), randomBytes(64 * 1024), 1024, 100);
    Downloader downloader(m_server->url(QStringLiteral("/slow.bin")), target());
    QSignalSpy finished(&downloader, &Downloader::finished);
    connect(&downloader, &Downloader::progress, &downloader, &Downloader::cancel);

    downloader.start();
    QVERIFY(downloader.isRunning());

    QVERIFY(finished.wait(5000));
    QVERIFY(!downloader.isRunning());
    const auto result = finished.first().first().value<DownloadResult>();
    QVERIFY(!result.ok);
    QVERIFY(result.cancelled);
    QVERIFY2(result.error.contains(QStringLiteral("取消")), qPrintable(result.error));
    QCOMPARE(filesIn(m_dir->path()), QStringList());
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestDownloader::quittingApplicationAbortsBlockingDownload()
{
    // The default stall timeout (15 s) is far beyond the bound below: only the abort ends it.
    m_server->serveStall(QStringLiteral("/stall.bin"), randomBytes(100), 100000);
    DownloadResult result;
    qint64 elapsed = -1;
    QTimer::singleShot(0, this, [&] {
        QElapsedTimer clock;
        clock.start();
        result = downloadToFile(m_server->url(QStringLiteral("/stall.bin")), target());
        elapsed = clock.elapsed();
    });
    QTimer::singleShot(300, this, [] { QCoreApplication::quit(); });

    QCoreApplication::exec();

    QVERIFY2(elapsed >= 0 && elapsed < 3000, qPrintable(QString::number(elapsed)));
    QVERIFY(!result.ok);
    QVERIFY(result.cancelled);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(filesIn(m_dir->path()), QStringList());
    QTRY_COMPARE(m_server->openConnections(), 0);
}

void TestDownloader::pathChangesBehaviourWhileRunning()
{
    const QString path = QStringLiteral("/tq.ini");
    m_server->serveStatus(path, 404);
    QVERIFY(!downloadToFile(m_server->url(path + QStringLiteral("?first")), target()).ok);
    QVERIFY(!QFile::exists(target()));

    m_server->serveBytes(path, "[terraquill]\n");
    const DownloadResult result = downloadToFile(m_server->url(path + QStringLiteral("?second")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), QByteArray("[terraquill]\n"));
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(path);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].query, QStringLiteral("first"));
    QCOMPARE(requests[1].query, QStringLiteral("second"));
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
