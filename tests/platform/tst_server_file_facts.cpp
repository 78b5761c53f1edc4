/*
 * Drives a ServerFileProbe against a local HTTP server and checks what it reports about a file
 * without downloading it: size, validators, outcome and the requests it took. Each data row sets
 * up the server's answers for a path, a helper runs one probe to its end, and the test compares
 * the collected result with the row and, for successful answers, with the server's own record of
 * requests and bytes sent. One server is shared by the tests, so rows use separate paths and the
 * request record is cleared before each row. Unreachable and silent endpoints are made with plain
 * TCP sockets instead.
 */
#include "platform/ServerFileFacts.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <optional>

namespace {

using Outcome = ServerFileFacts::Outcome;

// The seed shifts every byte, so two bodies of equal size with seeds 1 and 2 differ at each
// position: 1, 8, 15 against 2, 9, 16.
QByteArray patterned(qsizetype size, char seed)
{
    // Left uninitialized because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7);
    return bytes;
}

// A port nothing listens on: taken from the system and given back at once.
quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    // Read before close(), since a server that no longer listens reports port 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Gives entries such as "HEAD /a/1.zip" in the order recorded, so one comparison checks the
// methods, the paths, their order and that nothing extra was asked.
QStringList methodsOf(const QList<TestHttpServer::Request>& requests)
{
    QStringList methods;
    for (const TestHttpServer::Request& request : requests)
        methods << QString::fromLatin1(request.method) + u' ' + request.path;
    return methods;
}

struct Run
{
    // Empty until the probe reports; the wait in probe() ends when it is filled.
    std::optional<ServerFileFacts> facts;
    // Counted rather than flagged, so that a result reported twice before the wait ends shows up
    // as 2.
    int finishedCount = 0;
    qint64 elapsedMs = 0;
};

// Runs a probe to its end; the caller checks QTest::currentTestFailed() after it.
void probe(const QUrl& url, int timeoutMs, Run* run)
{
    ServerFileProbe probe(url, timeoutMs);
    // Connected before start() so that no result can be missed. The lambda writes through the
    // caller's pointer, and the connection ends with the local probe when this function returns.
    QObject::connect(&probe, &ServerFileProbe::finished, [run](const ServerFileFacts& facts) {
        run->facts = facts;
        ++run->finishedCount;
    });
    QElapsedTimer clock;
    clock.start();
    probe.start();
    // Must hold for unusable addresses too: an ftp URL may not finish inside start(), its result
    // has to come later through the event loop. A failing QVERIFY leaves only this helper, which
    // is why callers check for failure themselves.
    QVERIFY(probe.isRunning());
    // Runs the event loop while waiting. The 30 s lie above the 20 s limit the callers pass, so
    // the probe's own time limit strikes first.
    QTRY_VERIFY_WITH_TIMEOUT(run->facts.has_value(), 30000);
    run->elapsedMs = clock.elapsed();
    QVERIFY(!probe.isRunning());
}

} // namespace

class TestServerFileFacts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    // Runs before each row but after the row's _data function. The answers registered in
    // faults_data() therefore have to survive this call; only the record of requests may go.
    void init() { m_server.clearRequests(); }

    void answered_data();
    void answered();
    void aReplacedFileAnswersDifferently();
    void faults_data();
    void faults();
    void aServerThatNeverAnswersRunsIntoTheTimeLimit();

private:
    TestHttpServer m_server;
};

void TestServerFileFacts::answered_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("askedPath"); // what the probe is given: a redirect to path, or path
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("headRefusal"); // 0: HEAD is answered
    QTest::addColumn<bool>("withholdEtag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<bool>("ignoreRanges");
    // The exact sequence expected, written as methodsOf() builds it.
    QTest::addColumn<QStringList>("requests");

    const QByteArray date = "Tue, 04 Jun 2024 08:12:31 GMT";
    const QByteArray body = patterned(100'000, 3);
    QTest::newRow("HEAD answered") << "/a/1.zip"
                                   << "/a/1.zip" << body << 0 << false << date << false
                                   << QStringList{"HEAD /a/1.zip"};
    QTest::newRow("HEAD answered, no ETag")
        << "/a/2.zip"
        << "/a/2.zip" << body << 0 << true << date << false << QStringList{"HEAD /a/2.zip"};
    QTest::newRow("HEAD answered, no validator")
        << "/a/3.zip"
        << "/a/3.zip" << body << 0 << true << QByteArray() << false << QStringList{"HEAD /a/3.zip"};
    // From here on HEAD is refused, so a GET for the first byte has to supply the facts and
    // rangedGet is expected to be true.
    QTest::newRow("HEAD refused with 405: the first byte")
        << "/b/1.zip"
        << "/b/1.zip" << body << 405 << false << date << false
        << QStringList{"HEAD /b/1.zip", "GET /b/1.zip"};
    QTest::newRow("HEAD refused with 501: the first byte")
        << "/b/2.zip"
        << "/b/2.zip" << body << 501 << false << QByteArray() << false
        << QStringList{"HEAD /b/2.zip", "GET /b/2.zip"};
    // Big enough that the whole body cannot have gone out before the probe stops reading.
    QTest::newRow("HEAD refused, range ignored: only the head is read")
        << "/b/3.zip"
        << "/b/3.zip" << patterned(16 * 1024 * 1024, 5) << 405 << false << date << true
        << QStringList{"HEAD /b/3.zip", "GET /b/3.zip"};
    // A 416 carries no validator.
    QTest::newRow("HEAD refused, empty file: 416 tells the size")
        << "/b/4.zip"
        << "/b/4.zip" << QByteArray() << 405 << true << QByteArray() << false
        << QStringList{"HEAD /b/4.zip", "GET /b/4.zip"};
    QTest::newRow("redirect followed with HEAD") << "/c/1.zip"
                                                 << "/c/old.zip" << body << 0 << false << date << false
                                                 << QStringList{"HEAD /c/old.zip", "HEAD /c/1.zip"};
    // The refusal belongs to the target, so the GET goes straight to /c/2.zip and does not pass
    // through the redirect again.
    QTest::newRow("redirect, then HEAD refused")
        << "/c/2.zip"
        << "/c/old2.zip" << body << 405 << false << QByteArray() << false
        << QStringList{"HEAD /c/old2.zip", "HEAD /c/2.zip", "GET /c/2.zip"};
}

void TestServerFileFacts::answered()
{
    QFETCH(QString, path);
    QFETCH(QString, askedPath);
    QFETCH(QByteArray, body);
    QFETCH(int, headRefusal);
    QFETCH(bool, withholdEtag);
    QFETCH(QByteArray, lastModified);
    QFETCH(bool, ignoreRanges);
    QFETCH(QStringList, requests);

    m_server.serveBytes(path, body);
    if (askedPath != path)
        m_server.serveRedirect(askedPath, path, 302);
    if (headRefusal != 0)
        m_server.refuseMethod(path, "HEAD", headRefusal);
    if (withholdEtag)
        m_server.withholdEtag(path);
    if (!lastModified.isEmpty())
        m_server.setLastModified(path, lastModified);
    if (ignoreRanges)
        m_server.setRangeBehaviour(path, TestHttpServer::RangeBehaviour::Ignore);

    Run run;
    probe(m_server.url(askedPath), 20000, &run);
    if (QTest::currentTestFailed())
        return;
    const ServerFileFacts& facts = *run.facts;
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(facts.outcome, Outcome::Ok);
    // The full size even when one byte is fetched: for a 100,000-byte body, 100,000 and not 1, so
    // the length of a partial answer must not be taken for the file's size.
    QCOMPARE(facts.size, body.size());
    QCOMPARE(facts.etag.isEmpty(), withholdEtag);
    if (!withholdEtag)
        QVERIFY(facts.etag.startsWith('"') && facts.etag.endsWith('"'));
    QCOMPARE(facts.lastModified, lastModified);
    // Either header is enough. /a/2.zip has only a date and counts; /a/3.zip has neither, giving
    // false || false.
    QCOMPARE(facts.hasValidator(), !withholdEtag || !lastModified.isEmpty());
    QCOMPARE(facts.rangedGet, headRefusal != 0);
    QCOMPARE(methodsOf(m_server.requests()), requests);
    for (const TestHttpServer::Request& request : m_server.requests()) {
        // Each GET must ask for the first byte alone, even where the server will ignore that, and
        // a HEAD must carry no range.
        if (request.method == "GET")
            QCOMPARE(request.headers.value("range"), QByteArray("bytes=0-0"));
        else
            QVERIFY(!request.headers.contains("range"));
    }
    // The file itself is not downloaded: at most its first byte, or what went out before the
    // probe let go of an answer that ignored the range.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.openConnections(), 0, 30000);
    // Checked once the connections are closed, when the count no longer grows. With the range
    // ignored, less than 8 MiB of the 16 MiB may have gone out; otherwise it is exactly 1 byte
    // after a refused HEAD, 0 for the empty file and 0 when HEAD was answered.
    if (ignoreRanges)
        QVERIFY2(m_server.bodyBytesSent() < body.size() / 2,
                 qPrintable(QString::number(m_server.bodyBytesSent())));
    else
        QCOMPARE(m_server.bodyBytesSent(), qMin<qint64>(headRefusal != 0 ? 1 : 0, body.size()));
}

// Both bodies have 50,000 bytes, so size cannot tell them apart and only the ETag can. Serving the
// first body again must bring back its first tag, which shows that the tag follows the content and
// not the number of times the path was set.
void TestServerFileFacts::aReplacedFileAnswersDifferently()
{
    const QString path = QStringLiteral("/d/1.zip");
    const QByteArray first = patterned(50'000, 1);
    const QByteArray second = patterned(50'000, 2);
    QList<QByteArray> tags;
    for (const QByteArray& body : {first, second, first}) {
        m_server.serveBytes(path, body);
        // Fresh for each pass; facts left from the previous one would end the wait at once.
        Run run;
        probe(m_server.url(path), 20000, &run);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(run.facts->outcome, Outcome::Ok);
        QCOMPARE(run.facts->size, body.size());
        tags << run.facts->etag;
    }
    QVERIFY(!tags[0].isEmpty());
    QVERIFY(tags[0] != tags[1]);
    QCOMPARE(tags[2], tags[0]);
}

void TestServerFileFacts::faults_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<int>("outcome");
    // The HTTP status of the last answer, or 0 when none arrived.
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("rangedGet");

    m_server.serveStatus(QStringLiteral("/e/missing.zip"), 404);
    m_server.serveStatus(QStringLiteral("/e/busy.zip"), 503);
    m_server.refuseMethod(QStringLiteral("/e/refused.zip"), "HEAD", 405);
    m_server.refuseMethod(QStringLiteral("/e/refused.zip"), "GET", 403);
    // HEAD gets 405 and GET gets 404. The row expects 404, the answer to the ranged GET, not the
    // refusal that led to it.
    m_server.refuseMethod(QStringLiteral("/e/gone.zip"), "HEAD", 405);
    m_server.serveStatus(QStringLiteral("/e/gone.zip"), 404);
    m_server.serveRedirect(QStringLiteral("/e/loop.zip"), QStringLiteral("/e/loop.zip"));
    m_server.serveRedirect(QStringLiteral("/e/nowhere.zip"), QStringLiteral("ftp://127.0.0.1/x.zip"));
    m_server.serveDrop(QStringLiteral("/e/drop.zip"));

    QTest::newRow("404") << m_server.url("/e/missing.zip") << int(Outcome::ErrorStatus) << 404 << false;
    QTest::newRow("503") << m_server.url("/e/busy.zip") << int(Outcome::ErrorStatus) << 503 << false;
    QTest::newRow("HEAD refused, first byte refused")
        << m_server.url("/e/refused.zip") << int(Outcome::ErrorStatus) << 403 << true;
    QTest::newRow("HEAD refused, first byte 404")
        << m_server.url("/e/gone.zip") << int(Outcome::ErrorStatus) << 404 << true;
    QTest::newRow("redirect loop") << m_server.url("/e/loop.zip") << int(Outcome::ErrorStatus) << 302
                                   << false;
    // A server did answer here, so this is an error status with 302; the same ftp address given
    // directly, in the last row, is unreachable with status 0.
    QTest::newRow("redirect to another scheme")
        << m_server.url("/e/nowhere.zip") << int(Outcome::ErrorStatus) << 302 << false;
    QTest::newRow("connection dropped")
        << m_server.url("/e/drop.zip") << int(Outcome::Unreachable) << 0 << false;
    QTest::newRow("nothing listens") << QUrl(QStringLiteral("http://127.0.0.1:%1/x.zip").arg(closedPort()))
                                     << int(Outcome::Unreachable) << 0 << false;
    QTest::newRow("not a web address")
        << QUrl(QStringLiteral("ftp://127.0.0.1/x.zip")) << int(Outcome::Unreachable) << 0 << false;
}

void TestServerFileFacts::faults()
{
    QFETCH(QUrl, url);
    QFETCH(int, outcome);
    QFETCH(int, status);
    QFETCH(bool, rangedGet);

    Run run;
    probe(url, 20000, &run);
    if (QTest::currentTestFailed())
        return;
    const ServerFileFacts& facts = *run.facts;
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(int(facts.outcome), outcome);
    QCOMPARE(facts.httpStatus, status);
    QCOMPARE(facts.rangedGet, rangedGet);
    // These faults must be recognised as such, not by running out the 20 s limit.
    QVERIFY(!facts.timedOut);
    // -1 means unknown; 0 is a real size, as the empty file in answered() shows.
    QCOMPARE(facts.size, -1);
    QVERIFY(facts.etag.isEmpty() && facts.lastModified.isEmpty());
    QVERIFY(!facts.logText().isEmpty());
}

void TestServerFileFacts::aServerThatNeverAnswersRunsIntoTheTimeLimit()
{
    // The system completes the connection, the request goes out, and no answer ever comes.
    QTcpServer silent;
    // Nothing takes the pending connection or writes to it, and the socket stays open until the
    // test returns.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    constexpr int limitMs = 400;

    Run run;
    probe(QUrl(QStringLiteral("http://127.0.0.1:%1/x.zip").arg(silent.serverPort())), limitMs, &run);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.facts->outcome, Outcome::Unreachable);
    // Tells this case from a dropped or refused connection, which has the same outcome and status
    // 0.
    QVERIFY(run.facts->timedOut);
    QCOMPARE(run.facts->httpStatus, 0);
    // At least 350 ms for the 400 ms limit, leaving room for a timer that fires slightly early.
    // There is no tight upper bound, as a busy machine may take longer.
    QVERIFY2(run.elapsedMs >= limitMs - 50, qPrintable(QString::number(run.elapsedMs)));
}

TQCN_TEST_GUILESS_MAIN(TestServerFileFacts)
#include "tst_server_file_facts.moc"
