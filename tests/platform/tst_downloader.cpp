/*
 * Runs the downloader against a local HTTP server whose answer for each path is set by the test,
 * then checks the result, the files left in a temporary folder and the requests the server
 * recorded. init() gives each test and data row a new server and folder, while the application
 * version and environment variables belong to the whole process. Tests that only need the outcome
 * call the blocking downloadToFile(); those that watch signals or step in midway create a
 * Downloader and wait for finished. With resume switched on, an interrupted download may leave a
 * part and a meta file for the next run, which several tests carry over on purpose.
 */
#include "platform/Downloader.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
// psapi.h needs the types windows.h declares.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

// The size is also the seed, so the same size gives the same bytes on each call and a failure can
// be repeated. Two bodies meant to differ therefore need different sizes.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// A file that cannot be opened reads as empty, so comparing with a non-empty body also fails when
// the file is missing. For an empty body the comparison alone does not tell the two apart.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check in here returns from this helper only: the failure is recorded, but the calling
// test goes on with its next line.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // Opening with WriteOnly drops older content, and the destructor closes the file, so the bytes
    // are written out before the caller continues.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every file in the folder, hidden ones included, so that a left-over temporary file shows.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// This is the high-water mark of the whole process, which does not fall when memory is freed. It
// is useful only as a difference between two calls, and growth that stays below an earlier peak
// does not show.
qint64 peakResidentBytes()
{
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters{};
    // Windows reads the structure size from cb, so it has to be set before the call.
    counters.cb = sizeof counters;
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return qint64(counters.PeakWorkingSetSize);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024; // KiB on Linux
#endif
}

// A port on 127.0.0.1 that nothing listens on.
quint16 closedPort()
{
    // The system picks a free port, which is given back at once; a connection to it is then
    // refused unless another process takes the port in between. 0 means that no port could be
    // opened.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    // The port has to be read before close(), because a server that is not listening reports 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// An HTTP proxy on 127.0.0.1 that sends every request on to one server, whatever host it names,
// and notes the request lines it saw (absolute addresses, as clients send them to a proxy).
class RelayProxy : public QObject
{
public:
    explicit RelayProxy(quint16 serverPort) : m_serverPort(serverPort)
    {
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_listener.nextPendingConnection())
                relay(client);
        });
    }
    bool listen() { return m_listener.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_listener.serverPort(); }
    QList<QByteArray> requestLines;

private:
    void relay(QTcpSocket* client)
    {
        // The outgoing socket is a child of the incoming one, so deleting the client at the end
        // frees both. The request head is shared with the lambda and lives as long as that
        // connection does.
        auto* server = new QTcpSocket(client);
        auto head = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, server, [this, client, server, head] {
            // The head can arrive in several pieces and is collected up to the blank line that
            // ends it. It is kept afterwards, and its blank line then marks that the head has been
            // sent on, so later bytes pass through unchanged.
            if (head->isNull() || !head->contains("\r\n\r\n")) {
                *head += client->readAll();
                const qsizetype lineEnd = head->indexOf("\r\n");
                if (!head->contains("\r\n\r\n") || lineEnd < 0)
                    return;
                // "GET http://host:port/path HTTP/1.1" goes on as "GET /path HTTP/1.1".
                const QByteArray line = head->left(lineEnd);
                requestLines << line;
                const QList<QByteArray> parts = line.split(' ');
                const QUrl target(QString::fromLatin1(parts.value(1)));
                const QByteArray origin =
                    target.path(QUrl::FullyEncoded).toLatin1() +
                    (target.hasQuery() ? '?' + target.query(QUrl::FullyEncoded).toLatin1() : QByteArray());
                // The socket buffers what is written before the connection stands, so there is no
                // need to wait for it. The part of the head from lineEnd on starts with the line
                // break and includes anything that came after the blank line.
                server->connectToHost(QHostAddress::LocalHost, m_serverPort);
                server->write(parts.value(0) + ' ' + origin + ' ' + parts.value(2) + head->mid(lineEnd));
                return;
            }
            server->write(client->readAll());
        });
        connect(server, &QTcpSocket::readyRead, client,
                [client, server] { client->write(server->readAll()); });
        // An answer without a length ends when the connection does, so the server's close has to
        // be passed on. disconnectFromHost() first sends what is still waiting to be written.
        connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    QTcpServer m_listener;
    const quint16 m_serverPort;
};

// With the default of 0 retries a broken transfer ends the run after one attempt and leaves its
// part, which stands in for an earlier run of the program. The pauses are short to keep the tests
// quick: three retries wait 50 + 100 + 200 = 350 ms.
DownloadOptions resuming(int retries = 0)
{
    DownloadOptions options;
    options.resume = true;
    options.maxRetries = retries;
    options.retryDelaysMs = {50, 100, 200};
    return options;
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
    void resumesAfterADropByItself();
    void resumesAPartLeftByAnEarlierRun_data();
    void resumesAPartLeftByAnEarlierRun();
    void retriesOnlyTransientFaults_data();
    void retriesOnlyTransientFaults();
    void retryNowEndsThePauseAtOnce();
    void cancelKeepsThePartForLater();
    void refusesAnswersOverTheSizeLimit_data();
    void refusesAnswersOverTheSizeLimit();
    void givesUpAfterTheTimeLimit();
    void goesThroughTheProxyNamedInTheEnvironment();
    void trickleBelowTheSpeedFloorIsAStall();
    void noRoomOnTheDiskRemovesThePartAndSaysHowMuch();

private:
    // Both are replaced by init(); assigning the new object destroys the previous server and
    // removes the previous folder with its files.
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString target() const { return m_dir->filePath(QStringLiteral("target.bin")); }
};

// Qt Test calls this before each test function, and again for each data row, but only after the
// _data function has run. A row therefore cannot use the server's port or the folder's path.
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
    // The server picks its answer by path alone, so the query does not hinder the match and is
    // still recorded for the check below.
    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/file.bin?x=1")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.httpStatus, 200);
    QCOMPARE(result.bytes, body.size());
    QVERIFY(readFile(target()) == body);
    // The exact list also shows that no temporary or part file stayed beside the target.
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
    // A size of -1 gives an empty body here and writes no file below, so the server has nothing to
    // find and answers 404.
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
    // The server learns of the closed connection through the event loop, so the count is polled
    // instead of being read once.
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
    // The same 1 MiB slice is written 120 times, which keeps the memory needed for making the file
    // at one slice.
    for (qint64 written = 0; written < size; written += slice.size())
        QCOMPARE(file.write(slice), slice.size());
    file.close();
    m_server->serveFolder(folder);
    // Taken after the file is made and just before the download, so that the setup is not counted
    // as growth.
    const qint64 peakBefore = peakResidentBytes();

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/big.bin")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.bytes, size);
    QCOMPARE(QFileInfo(target()).size(), size);
    const qint64 growth = peakResidentBytes() - peakBefore;
    // Holding the 120 MiB body would push the peak far over this bound, while the 32 MiB leave
    // room for the buffers of both sides, as the server object lives in this process too.
    QVERIFY2(growth < 32 * 1024 * 1024,
             qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(growth / (1024 * 1024))));
}

void TestDownloader::failuresLeaveNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("existingTarget");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<int>("expectedStatus");

    // The error is a fragment that the message has to contain, not the full text. A status of 0
    // stands for a transfer that ended before any HTTP answer arrived.
    struct Case
    {
        const char* kind;
        QString error;
        int status;
    };
    // The truncated case keeps status 200 because the headers arrived before the connection ended.
    // Its sizes show the units: 1000 is below 1024 and stays in bytes, while 5000 / 1024 = 4.88 is
    // shown as 4.9 KB.
    const QList<Case> cases = {
        {"404", QStringLiteral("服务器上没有这个文件"), 404},
        {"500", QStringLiteral("服务器暂时出错"), 500},
        {"refused", QStringLiteral("无法连接到服务器"), 0},
        {"dropped", QStringLiteral("服务器关闭了连接"), 0},
        {"truncated", QStringLiteral("下载不完整（已收到 1000 B / 4.9 KB）"), 200},
        {"redirect-to-404", QStringLiteral("服务器上没有这个文件"), 404},
    };
    // Each case runs twice, since a failure must neither create a target nor touch one that was
    // there: six cases make twelve rows.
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
    // Compared byte for byte afterwards, which would show a target that was opened for writing
    // before the download had succeeded.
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
        // The truncated case did receive 1000 bytes, yet no part may remain, because these
        // downloads run without resume.
        QCOMPARE(filesIn(m_dir->path()), QStringList());
    }
}

void TestDownloader::stallEndsWithinTimeout()
{
    // The server announces 100000 bytes, sends 2000 and then falls silent with the connection
    // open, so the client's own timer has to end the transfer.
    m_server->serveStall(QStringLiteral("/stall.bin"), randomBytes(2000), 100000);
    DownloadOptions options;
    options.stallTimeoutMs = 1000;
    QElapsedTimer clock;
    clock.start();

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/stall.bin")), target(), options);

    const qint64 elapsed = clock.elapsed();
    // The lower bound lies a little under the 1000 ms limit to allow for coarse timers. The upper
    // one is far below the default limit of 15 s, so it shows that the option was used.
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
    // %1 is a place for the port, which the test fills in because this row's server does not exist
    // yet.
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
    // The second hop is set up for all rows, but only "two hops" leads to it. It answers 307 so
    // that another redirect status is followed as well.
    m_server->serveRedirect(QStringLiteral("/hop"), QStringLiteral("/real.bin"), 307);
    m_server->serveBytes(QStringLiteral("/real.bin"), body);

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/start")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.httpStatus, 200);
    QVERIFY(readFile(target()) == body);
    // Qt may send a hop's request again when the server closed the connection under it, even
    // after a later hop (seen under Wine: /start /hop /start /real.bin); what counts is the chain
    // of addresses in the order each was first asked for.
    QStringList paths;
    for (const TestHttpServer::Request& request : m_server->requests()) {
        if (!paths.contains(request.path))
            paths << request.path;
    }
    QVERIFY2(paths == expectedPaths, qPrintable(paths.join(u' ')));
}

void TestDownloader::stopsEndlessRedirects()
{
    // The address redirects to itself, so only the client's own limit can end the chain.
    m_server->serveRedirect(QStringLiteral("/loop"), QStringLiteral("/loop"));

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/loop")), target());

    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(QStringLiteral("重定向")), qPrintable(result.error));
    // Ten redirects are followed; Qt may send some of the requests twice (see above).
    QVERIFY(m_server->requests().size() >= 11);
    // The first request and ten redirects make 11; if Qt sent each of them twice there would be
    // 22.
    QVERIFY(m_server->requests().size() <= 22);
    QCOMPARE(filesIn(m_dir->path()), QStringList());
}

void TestDownloader::unusableTargetOrAddressFailsBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("relativeTarget");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expectedError");

    // An address that starts with a slash is a path on the test server, which the test turns into
    // a full URL; others are used as they stand.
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
    // The file and the folder are made for all rows, though only one row each uses them as a
    // parent or as the target. That keeps the expected folder content the same throughout.
    writeFile(m_dir->filePath(QStringLiteral("plain-file")), "x");
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("a-folder")));
    const QUrl url = address.startsWith(u'/') ? m_server->url(address) : QUrl(address);

    const DownloadResult result = downloadToFile(url, m_dir->filePath(relativeTarget));

    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(expectedError), qPrintable(result.error));
    // No request at all: the target and the address have to be checked before the network is used.
    QCOMPARE(m_server->requests().size(), 0);
    // filesIn() lists no folders, so "a-folder" does not appear, while a target or part left
    // behind would.
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("plain-file")});
}

void TestDownloader::reportsIncreasingProgressWithTotal()
{
    const QByteArray body = randomBytes(64 * 1024);
    // Eight pieces of 8 KiB come 150 ms apart, slower than the limit of one progress report per
    // 100 ms. About one report per piece can be expected, and the check for at least 4 leaves
    // slack for a busy machine.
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
    // Strictly greater, so a report that repeats the previous count fails too.
    for (qsizetype i = 1; i < received.size(); ++i)
        QVERIFY(received[i] > received[i - 1]);
    QCOMPARE(received.last(), body.size());
    // The total has to be right from the first report on, not only once the body is complete.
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
    // The last report must carry the full size even if it falls within 100 ms of the one before;
    // otherwise a progress bar would stop short of the end. In a download of 350 ms the bound
    // below allows 3 + 2 = 5 calls.
    QCOMPARE(last, body.size());
    // At most one update per 100 ms, plus the first and the last one.
    QVERIFY2(calls <= clock.elapsed() / 100 + 2,
             qPrintable(QStringLiteral("%1 calls in %2 ms").arg(calls).arg(clock.elapsed())));
}

void TestDownloader::cancelEndsTransferAndLeavesNoFile()
{
    // 64 pieces at 100 ms each take over 6 s, longer than the 5 s waited below, so a finished
    // signal in time can only come from the cancel.
    m_server->serveSlow(QStringLiteral("/slow.bin"), randomBytes(64 * 1024), 1024, 100);
    Downloader downloader(m_server->url(QStringLiteral("/slow.bin")), target());
    QSignalSpy finished(&downloader, &Downloader::finished);
    // The cancel comes from within the progress signal, so the downloader has to cope with being
    // stopped while its own code is still on the call stack.
    connect(&downloader, &Downloader::progress, &downloader, &Downloader::cancel);

    downloader.start();
    QVERIFY(downloader.isRunning());

    // wait() sees only signals that come after it is called, so this also needs start() to return
    // before finished is emitted.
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
    // Stays at -1 if the blocking call never returned, which the lower bound below then catches.
    qint64 elapsed = -1;
    // The download is started from a timer so that it runs inside exec(), as it would in the
    // program. It blocks this lambda, but it has to keep handling events, or the quit timer could
    // not fire before the transfer ends.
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
    // Quitting is reported as a cancel, not as a network fault, although the server was silent at
    // the time.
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

    // The second answer replaces the 404 for the same path on the running server. The differing
    // queries let the recorded requests be told apart.
    m_server->serveBytes(path, "[terraquill]\n");
    const DownloadResult result = downloadToFile(m_server->url(path + QStringLiteral("?second")), target());

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), QByteArray("[terraquill]\n"));
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(path);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].query, QStringLiteral("first"));
    QCOMPARE(requests[1].query, QStringLiteral("second"));
}

// A connection lost at 30% is taken up again by the next attempt, which asks only for the rest.
void TestDownloader::resumesAfterADropByItself()
{
    // Large enough that what Qt drops from its buffers at the cut (up to about half a megabyte)
    // stays small beside it, as it does beside a real package.
    const QByteArray body = randomBytes(8 * 1024 * 1024);
    const QString path = QStringLiteral("/package.zip");
    const qint64 cut = body.size() * 3 / 10;
    m_server->serveBytes(path, body);
    // The single entry cuts one answer; the request that follows is expected to run to its end.
    m_server->cutAt(path, {cut});
    QStringList log;
    DownloadOptions options = resuming(3);
    options.log = [&log](const QString& line) { log << line; };
    QList<int> retries;
    Downloader downloader(m_server->url(path), target(), options);
    // The signal has a fourth argument, the length of the pause; Qt lets a slot take fewer
    // arguments than the signal sends.
    connect(&downloader, &Downloader::retrying, this, [&](int attempt, int of, const QString&) {
        retries << attempt;
        QCOMPARE(of, 3);
    });
    QSignalSpy finished(&downloader, &Downloader::finished);

    downloader.start();
    QVERIFY(finished.wait(10000));

    const auto result = finished.first().first().value<DownloadResult>();
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(target()) == body);
    QCOMPARE(retries, QList<int>{1});
    QCOMPARE(result.attempts, 2);
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(path);
    QCOMPARE(requests.size(), 2);
    // There was no part yet, so the first request must ask for the whole file.
    QVERIFY(!requests[0].headers.contains("range"));
    // The rest from what had arrived: Qt drops what it had not handed over when the connection
    // ended, so the part can end a little before the cut.
    const QByteArray range = requests[1].headers.value("range");
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    // Takes the number out of the header: "bytes=1234-" has 11 characters, so from position 6 on
    // 11 - 7 = 4 are read, which gives 1234.
    const qint64 resumedAt = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY2(resumedAt > 0 && resumedAt <= cut, range.constData());
    // If-Range makes the server send the whole file if it has changed since. Without it the rest
    // of a new file could be joined to the start of the old one.
    QVERIFY(!requests[1].headers.value("if-range").isEmpty());
    // A tenth of 8 MiB is about 0.8 MiB, enough for the bytes lost from Qt's buffers. Starting
    // over after the cut would send about 130% and fail.
    QVERIFY2(m_server->bodyBytesSent() <= body.size() * 11 / 10,
             qPrintable(QString::number(m_server->bodyBytesSent())));
    QVERIFY(result.bytesReceived <= body.size() * 11 / 10);
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("target.bin")});
    // Every attempt, the retry and the resume are in the log.
    const QString joined = log.join(u'\n');
    QVERIFY2(joined.contains(QStringLiteral("第 1 次请求")) &&
                 joined.contains(QStringLiteral("第 1 次重试（共 3 次）")) &&
                 joined.contains(QStringLiteral("从第 %1 字节续传").arg(resumedAt)) &&
                 joined.contains(QStringLiteral("：完成")),
             qPrintable(joined));
}

void TestDownloader::resumesAPartLeftByAnEarlierRun_data()
{
    QTest::addColumn<QString>("serverNow");
    QTest::addColumn<int>("requestsAfterRestart");
    QTest::addColumn<bool>("restWasAskedFor");

    // The server as it answers the resuming request: what it sends, and how many requests the
    // second run takes (a restart asks again without a range).
    QTest::newRow("same file: the rest") << "same" << 1 << true;
    // One request is enough, because the 200 already carries the whole file: the old part is
    // dropped and this body used.
    QTest::newRow("ignores Range: whole file with 200") << "ignores range" << 1 << false;
    // Bytes from another place cannot be joined to the part, so the answer is given up and a
    // second request asks for the whole file.
    QTest::newRow("206 from the wrong place: start over") << "wrong range" << 2 << false;
    QTest::newRow("file changed (new ETag): whole new file") << "changed" << 1 << false;
    QTest::newRow("file shrank below the part (416): start over") << "shrank" << 2 << false;
}

void TestDownloader::resumesAPartLeftByAnEarlierRun()
{
    QFETCH(QString, serverNow);
    QFETCH(int, requestsAfterRestart);
    QFETCH(bool, restWasAskedFor);
    const QString path = QStringLiteral("/package.zip");
    const QByteArray first = randomBytes(1024 * 1024);
    const qint64 cut = first.size() * 6 / 10;
    m_server->serveBytes(path, first);
    m_server->cutAt(path, {cut});

    // The earlier run: no retries, so the drop ends it with the part on disk.
    const DownloadResult broken = downloadToFile(m_server->url(path), target(), resuming());
    QVERIFY(!broken.ok);
    // The fault counts as transient even though no retry was allowed, so a caller can tell that
    // trying again later makes sense.
    QVERIFY(broken.transient);
    // The size on disk decides where the next run goes on, and it can be below the cut because of
    // bytes Qt had not handed over.
    const qint64 kept = QFileInfo(Downloader::partPath(target())).size();
    QVERIFY2(kept > 0 && kept <= cut, qPrintable(QString::number(kept)));
    QVERIFY(QFileInfo::exists(Downloader::metaPath(target())));
    QVERIFY(!QFileInfo::exists(target()));

    QByteArray expected = first;
    if (serverNow == u"ignores range") {
        m_server->setRangeBehaviour(path, TestHttpServer::RangeBehaviour::Ignore);
    } else if (serverNow == u"wrong range") {
        m_server->setRangeBehaviour(path, TestHttpServer::RangeBehaviour::WrongStart);
    } else if (serverNow == u"changed") {
        // One byte more gives another seed and so other content; the same size would have produced
        // the same bytes again.
        expected = randomBytes(first.size() + 1);
        m_server->serveBytes(path, expected);
    } else if (serverNow == u"shrank") {
        // A server without validators: only the size can tell.
        expected = randomBytes(cut / 2);
        m_server->serveBytes(path, expected);
        QFile meta(Downloader::metaPath(target()));
        QVERIFY(meta.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = meta.readAll().split('\n');
        meta.close();
        // The meta file holds lines of the form key=value. Only the validator loses its value, and
        // the other lines go back as they were.
        for (QByteArray& line : lines) {
            if (line.startsWith("validator="))
                line = "validator=";
        }
        // The file object ends with this branch, which writes its buffer out before the next run
        // reads the record.
        QVERIFY(meta.open(QIODevice::WriteOnly | QIODevice::Truncate));
        meta.write(lines.join('\n'));
    }
    // The checks below count the second run alone, both its requests and the body bytes sent, so
    // what the broken run caused has to be cleared first.
    m_server->clearRequests();

    // The next run, as after a restart of the program.
    const DownloadResult result = downloadToFile(m_server->url(path), target(), resuming());

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(target()) == expected);
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("target.bin")});
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(path);
    QCOMPARE(requests.size(), requestsAfterRestart);
    // All rows start with the same request, since the client cannot know what the server holds now
    // until it has asked.
    QCOMPARE(requests.first().headers.value("range"), "bytes=" + QByteArray::number(kept) + '-');
    // A restart must ask without a range, or it would run into the same answer again.
    if (requests.size() > 1)
        QVERIFY(!requests.last().headers.contains("range"));
    // The server sends just the missing bytes: with 600000 of the 1048576 kept, that is 448576.
    if (restWasAskedFor)
        QCOMPARE(m_server->bodyBytesSent(), first.size() - kept);
}

void TestDownloader::retriesOnlyTransientFaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expectedRequests");
    QTest::addColumn<bool>("transient");
    // Four requests are the first attempt and the three retries that the options allow. A 404 or
    // 403 would be the same on the next try, so one attempt ends it.
    QTest::newRow("503") << "503" << 4 << true;
    QTest::newRow("500") << "500" << 4 << true;
    QTest::newRow("dropped") << "drop" << 4 << true;
    QTest::newRow("stalled") << "stall" << 4 << true;
    QTest::newRow("404 at once") << "404" << 1 << false;
    QTest::newRow("403 at once") << "403" << 1 << false;
}

void TestDownloader::retriesOnlyTransientFaults()
{
    QFETCH(QString, kind);
    QFETCH(int, expectedRequests);
    QFETCH(bool, transient);
    const QString path = QStringLiteral("/package.zip");
    if (kind == u"drop")
        m_server->serveDrop(path);
    else if (kind == u"stall")
        m_server->serveStall(path, randomBytes(100), 5000);
    else
        m_server->serveStatus(path, kind.toInt());
    DownloadOptions options = resuming(3);
    // Four stalled attempts then take about 1.2 s and the pauses another 0.35 s, well within the
    // 10 s waited below.
    options.stallTimeoutMs = 300;
    QList<int> retries;
    QList<int> pauses;
    Downloader downloader(m_server->url(path), target(), options);
    connect(&downloader, &Downloader::retrying, this, [&](int attempt, int, const QString&, int delayMs) {
        retries << attempt;
        pauses << delayMs;
    });
    QSignalSpy finished(&downloader, &Downloader::finished);
    QElapsedTimer clock;
    clock.start();

    downloader.start();
    QVERIFY(finished.wait(10000));

    const auto result = finished.first().first().value<DownloadResult>();
    QVERIFY(!result.ok);
    QVERIFY(!result.cancelled);
    QCOMPARE(result.transient, transient);
    QCOMPARE(result.attempts, expectedRequests);
    // Qt sends a request once more by itself when the connection closes before any answer.
    const qsizetype requests = m_server->requestsFor(path).size();
    QVERIFY2(requests >= expectedRequests && requests <= 2 * expectedRequests,
             qPrintable(QString::number(requests)));
    // The first attempt is not a retry, so there is one signal fewer than attempts.
    QCOMPARE(retries.size(), expectedRequests - 1);
    // Each retry says how long its pause is, so that a window can count it down.
    QCOMPARE(pauses, options.retryDelaysMs.mid(0, expectedRequests - 1));
    if (transient)
        QVERIFY2(clock.elapsed() >= 340, qPrintable(QString::number(clock.elapsed())));
    if (kind == u"404")
        QVERIFY2(result.error.contains(QStringLiteral("服务器上没有这个文件")), qPrintable(result.error));
    // Nothing arrived that could be resumed (the stalled attempts' bytes are kept).
    QVERIFY(!QFileInfo::exists(target()));
}

// A player who does not want to wait: retryNow() ends the pause and the next attempt resumes at
// once. Outside a pause it changes nothing.
void TestDownloader::retryNowEndsThePauseAtOnce()
{
    const QByteArray body = randomBytes(512 * 1024);
    const QString path = QStringLiteral("/package.zip");
    m_server->serveBytes(path, body);
    m_server->cutAt(path, {body.size() / 2});
    DownloadOptions options = resuming(3);
    // A pause no test sits out: only retryNow() lets the download end in time.
    const int pause = 10 * 60 * 1000;
    // One entry is enough here, as the test reaches only the first retry.
    options.retryDelaysMs = {pause};
    QStringList log;
    options.log = [&log](const QString& line) { log << line; };
    Downloader downloader(m_server->url(path), target(), options);
    QSignalSpy retrying(&downloader, &Downloader::retrying);
    QSignalSpy finished(&downloader, &Downloader::finished);

    // The return value says whether a pause was ended, so before start() it has to be false.
    QVERIFY(!downloader.retryNow());
    downloader.start();
    // The first attempt is under way: there is no pause to end.
    QVERIFY(!downloader.isWaitingToRetry());
    QVERIFY(!downloader.retryNow());
    // The retrying signal marks the start of the pause, so from here on the state checks below
    // have something to look at.
    QTRY_COMPARE_WITH_TIMEOUT(retrying.size(), 1, 10000);
    QCOMPARE(retrying.first().at(0).toInt(), 1);
    QCOMPARE(retrying.first().at(3).toInt(), pause);
    QVERIFY(downloader.isWaitingToRetry());
    QCOMPARE(m_server->requestsFor(path).size(), 1);

    // The pause state has to be gone as soon as the call returns, not only once the next request
    // goes out; otherwise a quick second call could start another attempt.
    QVERIFY(downloader.retryNow());
    QVERIFY(!downloader.isWaitingToRetry());
    QVERIFY(!downloader.retryNow()); // the second attempt runs: a second call adds none
    QVERIFY(finished.wait(10000));

    const auto result = finished.first().first().value<DownloadResult>();
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(target()) == body);
    QCOMPARE(result.attempts, 2);
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(path);
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[1].headers.value("range").startsWith("bytes="));
    QVERIFY2(!log.filter(QStringLiteral("立即重试")).isEmpty(), qPrintable(log.join(u'\n')));
    // After the download has finished a call must not start it again, and the one retrying signal
    // must stay the only one.
    QVERIFY(!downloader.retryNow());
    QCOMPARE(retrying.size(), 1);
}

void TestDownloader::cancelKeepsThePartForLater()
{
    const QByteArray body = randomBytes(64 * 1024);
    const QString path = QStringLiteral("/slow.zip");
    m_server->serveSlow(path, body, 4096, 50);
    // -1 stands for not cancelled yet. It keeps a later progress report from cancelling again or
    // moving the recorded position.
    qint64 cancelledAt = -1;
    {
        // The downloader lives in its own block, so it is destroyed before the part is measured
        // and taken up by the next run.
        Downloader downloader(m_server->url(path), target(), resuming(3));
        QSignalSpy finished(&downloader, &Downloader::finished);
        connect(&downloader, &Downloader::progress, &downloader, [&](qint64 received, qint64) {
            if (received >= 16 * 1024 && cancelledAt < 0) {
                cancelledAt = received;
                downloader.cancel();
            }
        });
        downloader.start();
        QVERIFY(finished.wait(5000));
        const auto result = finished.first().first().value<DownloadResult>();
        QVERIFY(result.cancelled);
    }
    const qint64 kept = QFileInfo(Downloader::partPath(target())).size();
    // What was reported as received has to be on disk after a cancel. The part may be larger, as
    // bytes can arrive after the last report.
    QVERIFY2(kept >= cancelledAt, qPrintable(QStringLiteral("%1 < %2").arg(kept).arg(cancelledAt)));
    QVERIFY(QFileInfo::exists(Downloader::metaPath(target())));
    QVERIFY(!QFileInfo::exists(target()));

    // The same bytes under the same path, now without the delay, so the file counts as unchanged
    // and the kept part can be used.
    m_server->serveBytes(path, body);
    m_server->clearRequests();
    const DownloadResult result = downloadToFile(m_server->url(path), target(), resuming());
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(target()) == body);
    QCOMPARE(m_server->requestsFor(path).first().headers.value("range"),
             "bytes=" + QByteArray::number(kept) + '-');
    // Nothing is sent twice: with 20480 of the 65536 bytes kept, the second run takes 45056.
    QCOMPARE(m_server->bodyBytesSent(), body.size() - kept);
}

void TestDownloader::refusesAnswersOverTheSizeLimit_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("Content-Length says 10 MB") << true;
    QTest::newRow("no Content-Length, 10 MB until the connection ends") << false;
}

void TestDownloader::refusesAnswersOverTheSizeLimit()
{
    QFETCH(bool, announced);
    const QByteArray body = randomBytes(10 * 1024 * 1024);
    const QString path = QStringLiteral("/tq.ini");
    // With a length announced the size is known from the headers. Without one the limit can only
    // be noticed by counting the bytes that come in, which is why both ways are tried.
    if (announced)
        m_server->serveBytes(path, body);
    else
        m_server->serveUnsized(path, body);
    DownloadOptions options;
    options.maxBytes = 64 * 1024;

    const DownloadResult result = downloadToFile(m_server->url(path), target(), options);

    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(QStringLiteral("过大")), qPrintable(result.error));
    // Read no further than the limit and one buffer of the network layer.
    QVERIFY2(result.bytesReceived <= 2 * 64 * 1024, qPrintable(QString::number(result.bytesReceived)));
    // The bytes read before the refusal must not stay behind as a part or a target.
    QCOMPARE(filesIn(m_dir->path()), QStringList());
}

void TestDownloader::givesUpAfterTheTimeLimit()
{
    // Bytes keep coming, so the stall limit never strikes.
    m_server->serveSlow(QStringLiteral("/tq.ini"), randomBytes(4000), 100, 100);
    DownloadOptions options;
    // The body would take 40 pieces at 100 ms each, about 4 s. The upper bound of 3 s below lies
    // under that, so a download that ignored the limit would fail the check.
    options.totalTimeoutMs = 800;
    QElapsedTimer clock;
    clock.start();

    const DownloadResult result = downloadToFile(m_server->url(QStringLiteral("/tq.ini")), target(), options);

    QVERIFY2(clock.elapsed() >= 700 && clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!result.ok);
    // The time limit is a failure of the download and must not look like a cancel by the user.
    QVERIFY(!result.cancelled);
    QCOMPARE(filesIn(m_dir->path()), QStringList());
}

// The host name is one nothing resolves: only a proxy can have fetched it. Qt never sends
// loopback addresses to a proxy, and the relay sends everything to the test server on 127.0.0.1.
void TestDownloader::goesThroughTheProxyNamedInTheEnvironment()
{
#ifdef Q_OS_WIN
    QSKIP("Windows takes the proxy from the Internet settings, not from the environment");
#endif
    const QByteArray body = randomBytes(200 * 1024);
    m_server->serveBytes(QStringLiteral("/file.bin"), body);
    RelayProxy proxy(m_server->port());
    QVERIFY(proxy.listen());
    // Environment variables belong to the whole process, so this setting would also reach later
    // tests if it were left in place.
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
    // A no_proxy from the machine that runs the tests could exempt the host and lead the request
    // past the relay.
    qunsetenv("no_proxy");
    const QUrl url(QStringLiteral("http://tqcn-updates.invalid:%1/file.bin").arg(m_server->port()));

    const DownloadResult result = downloadToFile(url, target());
    // Cleared before the checks, because a failed check returns from the function and would leave
    // the proxy set.
    qunsetenv("http_proxy");

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(readFile(target()) == body);
    // The absolute address in the request line shows that the client knew it was talking to a
    // proxy, and the single entry that it asked once.
    QCOMPARE(proxy.requestLines, QList<QByteArray>{"GET " + url.toEncoded() + " HTTP/1.1"});
    QCOMPARE(m_server->requestsFor(QStringLiteral("/file.bin")).size(), 1);
}

// One byte every 100 ms never trips the stall timer; under the floor for the whole window it
// counts as a stall all the same, and is retried as one.
void TestDownloader::trickleBelowTheSpeedFloorIsAStall()
{
    // This is about ten bytes a second against a floor of 1024, and the 4000 bytes would take over
    // six minutes.
    m_server->serveSlow(QStringLiteral("/trickle.bin"), randomBytes(4000), 1, 100);
    DownloadOptions options;
    options.minBytesPerSecond = 1024;
    options.slowWindowMs = 1000;
    options.maxRetries = 1;
    options.retryDelaysMs = {10};
    options.resume = true;
    QStringList log;
    options.log = [&log](const QString& line) { log << line; };
    QElapsedTimer clock;
    clock.start();

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/trickle.bin")), target(), options);

    const qint64 elapsed = clock.elapsed();
    // Two attempts of one 1000 ms window each and a pause of 10 ms take about 2 s. An end before
    // 1800 ms would mean that an attempt was given up before its window was over.
    QVERIFY2(elapsed >= 1800 && elapsed < 8000, qPrintable(QString::number(elapsed)));
    QVERIFY(!result.ok);
    QVERIFY(result.transient);
    QCOMPARE(result.attempts, 2);
    QVERIFY2(log.join(u'\n').contains(QStringLiteral("fewer than 1024 bytes a second")),
             qPrintable(log.join(u'\n')));
    // What trickled in is kept for the next try, as after any stall.
    QVERIFY(QFileInfo(Downloader::partPath(target())).size() > 0);
}

// A package larger than the free space: the part is not kept (it would keep the disk full), and
// the message says how much room the file needs.
void TestDownloader::noRoomOnTheDiskRemovesThePartAndSaysHowMuch()
{
    const qint64 huge = 1LL << 50; // 1 PiB: no disk here has that much room
    // A part from before lies there without a meta file; it has to be gone at the end as well.
    writeFile(Downloader::partPath(target()), "earlier part");
    // Only 2000 bytes are sent, so the lack of room has to be seen from the announced size and not
    // from a failed write.
    m_server->serveStall(QStringLiteral("/huge.bin"), randomBytes(2000), huge);
    DownloadOptions options;
    options.resume = true;
    options.maxRetries = 2;

    const DownloadResult result =
        downloadToFile(m_server->url(QStringLiteral("/huge.bin")), target(), options);

    QVERIFY(!result.ok);
    QVERIFY(result.diskFull);
    QCOMPARE(result.neededBytes, huge);
    // Two retries were allowed, but none is used: waiting does not make room on the disk.
    QCOMPARE(result.attempts, 1);
    // The size is given in units of 2^30 bytes: 2^50 / 2^30 = 1048576.
    QVERIFY2(result.error.contains(QStringLiteral("磁盘空间不足")) &&
                 result.error.contains(QStringLiteral("1048576.0 GB")),
             qPrintable(result.error));
    // Other interrupted downloads with resume keep their part, but here even the earlier one is
    // removed.
    QCOMPARE(filesIn(m_dir->path()), QStringList());
}

TQCN_TEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
