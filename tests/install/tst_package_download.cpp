/*
 * Downloads a generated zip package from a local HTTP server and checks both the resulting file
 * and how it was fetched. The usual setup puts an older package in a sibling folder, so that a
 * download can reuse its unchanged members and ask for the rest by byte ranges. Tests then disturb
 * one thing, such as the server's range handling, the older file or the connection, and read the
 * outcome from the finished signal, the log and the server's record of requests. init() rebuilds
 * the folder, packages and server before every test and data row, so changes to them don't carry
 * over.
 */
#include "install/PackageDownload.h"
#include "platform/ZipPatchDownload.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Content, faults and request counts are all registered under this one path, so a test that used
// another would see no requests.
const QString kPath = QStringLiteral("/Download/1.1/110.zip");

// A missing file and an empty one both give an empty array; comparisons are therefore made against
// packages known not to be empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A package of 60 members; `changed` members get other content.
QByteArray package(const QList<int>& changed = {})
{
    // Removed on return, by which time the bytes have been read into memory.
    QTemporaryDir dir;
    ZipMaker maker;
    for (int i = 0; i < 60; ++i) {
        // An unchanged member gets its index as seed and so has equal bytes in both packages,
        // while member 7 changes from seed 7 to 1007. The length depends on the index alone:
        // member 7 has 10839 bytes and member 31 has 4287 before packing, in either package.
        const quint32 seed = changed.contains(i) ? quint32(1000 + i) : quint32(i);
        maker.addFile(QStringLiteral("assets/%1/file%2.lang").arg(i % 6).arg(i),
                      ZipMaker::textLikeBytes(4000 + (i * 977) % 30000, seed));
    }
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    return maker.write(path) ? readFile(path) : QByteArray();
}

// Uppercase hex, the form in which the tests pass the expected MD5 to a download.
QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// Offset of the n-th local header (by the directory's order) in a package.
qint64 localHeaderOffset(const QByteArray& zip, int n)
{
    QString error;
    // The whole package is passed as its own tail, so the end records are found wherever they
    // start.
    const std::optional<ZipDirectory::EndRecords> end =
        ZipDirectory::findEndRecords(zip, quint64(zip.size()), &error);
    if (!end)
        return -1;
    // The end records say where the central directory lies, and its entries hold the offsets of
    // the local headers. The index n must be below the number of members.
    const auto members = ZipDirectory::parseDirectory(
        zip.mid(qsizetype(end->directoryOffset), qsizetype(end->directorySize)), *end, &error);
    return members ? qint64(members->at(n).localHeaderOffset) : -1;
}

} // namespace

// The package download against a real server: only what changed comes over the network when an
// earlier package is here, and whenever that does not fit, the whole package comes instead.
class TestPackageDownload : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fetchesOnlyWhatChanged_data();
    void fetchesOnlyWhatChanged();
    void fallsBackToTheWholePackage_data();
    void fallsBackToTheWholePackage();
    void aCutPatchGoesOnAsAPatch();
    void aPatchLeftByAnEarlierRunGoesOn();
    void withoutEarlierPackagesDownloadsTheWhole();
    void readsADirectoryLongerThanTheFirstRequest();
    void retryNowEndsThePauseOfEitherWay_data();
    void retryNowEndsThePauseOfEitherWay();

private:
    // Starts a download of the new package into the working folder; waits when asked to.
    std::unique_ptr<PackageDownload> makeDownload(const QString& md5, int retryDelayMs = 0);
    // For tests that need just the outcome; those that watch signals or call retryNow() use
    // makeDownload() and start it themselves.
    DownloadResult run(const QString& md5);
    // The new package and the older one lie in different version folders below tqcn, the working
    // folder given to the download.
    QString target() const { return m_dir->filePath(QStringLiteral("tqcn/1.1/110.zip")); }
    QString oldPackage() const { return m_dir->filePath(QStringLiteral("tqcn/1.0/100.zip")); }
    int wholeRequests() const;

    // The folder, server and log belong to the current test; download objects stay local to the
    // tests and end before these are replaced.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestHttpServer> m_server;
    QStringList m_log;
    // Tests may alter both packages, but have to store or serve the altered bytes again, since the
    // disk and the server were given the earlier ones.
    QByteArray m_old;
    QByteArray m_new;
};

void TestPackageDownload::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("tqcn/1.0")));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("tqcn/1.1")));
    m_old = package();
    m_new = package({7, 31});
    // Empty packages would let later comparisons pass without proving anything, and equal ones
    // would leave nothing to patch.
    QVERIFY(!m_old.isEmpty() && !m_new.isEmpty() && m_old != m_new);
    QVERIFY(ZipMaker::writeBytes(oldPackage(), m_old));
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->listen());
    // The default for these tests; fetchesOnlyWhatChanged sets its own value per row.
    m_server->setKeepAlive(true);
    m_server->serveBytes(kPath, m_new);
    m_log.clear();
}

// Runs after every test and data row, and prints the download's log only when the test failed.
void TestPackageDownload::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo().noquote() << m_log.join(u'\n');
}

std::unique_ptr<PackageDownload> TestPackageDownload::makeDownload(const QString& md5, int retryDelayMs)
{
    PackageDownload::Request request;
    request.url = m_server->url(kPath);
    request.target = target();
    request.workingFolder = m_dir->filePath(QStringLiteral("tqcn"));
    request.expectedMd5 = md5;
    // Lets a later attempt or a later object go on from what is already on disk, which the tests
    // of interrupted downloads depend on.
    request.options.resume = true;
    request.options.maxRetries = 3;
    // The delay of 0 used by default makes retries immediate; a test of the pause itself passes a
    // long one.
    request.options.retryDelaysMs = {retryDelayMs};
    // The lambda writes into this object's log, so a download must not outlive the test object.
    request.options.log = [this](const QString& line) { m_log << line; };
    return std::make_unique<PackageDownload>(request);
}

DownloadResult TestPackageDownload::run(const QString& md5)
{
    const std::unique_ptr<PackageDownload> download = makeDownload(md5);
    // Connected before start(), so that a result reported early is not lost.
    QSignalSpy finished(download.get(), &PackageDownload::finished);
    download->start();
    // wait() only sees signals that arrive while it runs; the second condition accepts one emitted
    // before it. After a timeout the caller gets a default-constructed result.
    if (!finished.wait(20000) && finished.isEmpty())
        return {};
    return finished.first().first().value<DownloadResult>();
}

// The bytes a request's Range header asks for.
qint64 askedBytes(const TestHttpServer::Request& request)
{
    qint64 bytes = 0;
    // The first six characters are "bytes=". For "bytes=0-99,200-249" the sum is 100 + 50 = 150,
    // as both ends of a range are included. A request without the header adds nothing.
    for (const QByteArray& range : request.headers.value("range").mid(6).split(',')) {
        const QList<QByteArray> ends = range.split('-');
        // A suffix range such as "-65536" has no start and is left out, so a request for the end
        // of the file counts as 0.
        if (ends.size() == 2 && !ends[0].isEmpty())
            bytes += ends[1].toLongLong() - ends[0].toLongLong() + 1;
    }
    return bytes;
}

// A request without a Range header asks for the full package. A count of 0 thus shows that the
// patch succeeded by ranges alone, and 1 that the download fell back once.
int TestPackageDownload::wholeRequests() const
{
    int count = 0;
    for (const TestHttpServer::Request& request : m_server->requestsFor(kPath))
        count += request.headers.value("range").isEmpty() ? 1 : 0;
    return count;
}

void TestPackageDownload::fetchesOnlyWhatChanged_data()
{
    QTest::addColumn<TestHttpServer::RangeBehaviour>("behaviour");
    QTest::addColumn<bool>("keepAlive");
    QTest::newRow("several ranges per request, one connection")
        << TestHttpServer::RangeBehaviour::Honour << true;
    QTest::newRow("one range per request") << TestHttpServer::RangeBehaviour::SingleOnly << true;
    QTest::newRow("a connection per request") << TestHttpServer::RangeBehaviour::Honour << false;
}

void TestPackageDownload::fetchesOnlyWhatChanged()
{
    QFETCH(TestHttpServer::RangeBehaviour, behaviour);
    QFETCH(bool, keepAlive);
    m_server->setRangeBehaviour(kPath, behaviour);
    m_server->setKeepAlive(keepAlive);

    // The three spies are attached before the start, because the plan and the first progress may
    // be reported early.
    const std::unique_ptr<PackageDownload> download = makeDownload(md5Of(m_new));
    QSignalSpy planned(download.get(), &PackageDownload::planned);
    QSignalSpy progress(download.get(), &PackageDownload::progress);
    QSignalSpy finished(download.get(), &PackageDownload::finished);
    download->start();
    QVERIFY(finished.wait(20000));
    const DownloadResult result = finished.first().first().value<DownloadResult>();
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    // Neither the partial file nor the patch record may remain once the target is complete.
    QVERIFY(!QFileInfo::exists(target() + QStringLiteral(".part")));
    QVERIFY(!QFileInfo::exists(ZipPatchDownload::recordPath(target())));

    // Two of sixty members changed: far less than the package comes over the network.
    QCOMPARE(wholeRequests(), 0);
    // A server that answers several ranges with the whole file has put much of it on the wire
    // before the client could drop it; what the client took counts there.
    const qint64 sent = behaviour == TestHttpServer::RangeBehaviour::SingleOnly ? result.bytesReceived
                                                                                : m_server->bytesSent();
    // A quarter of the package leaves room for the directory, headers and protocol overhead around
    // the two changed members.
    QVERIFY2(sent < m_new.size() / 4, qPrintable(QStringLiteral("%1 of %2").arg(sent).arg(m_new.size())));
    // The plan is announced once, with the bytes to fetch first and the full package size second.
    QCOMPARE(planned.size(), 1);
    const qint64 toDownload = planned.first().at(0).toLongLong();
    QCOMPARE(planned.first().at(1).toLongLong(), qint64(m_new.size()));
    QVERIFY(toDownload > 0 && toDownload < m_new.size() / 4);
    QVERIFY(!progress.isEmpty());
    // Progress is measured against the planned bytes, not the package size, and has to end with
    // both values equal to the plan.
    QCOMPARE(progress.last().at(0).toLongLong(), toDownload);
    QCOMPARE(progress.last().at(1).toLongLong(), toDownload);

    const QList<TestHttpServer::Request> requests = m_server->requestsFor(kPath);
    bool severalRanges = false;
    for (const TestHttpServer::Request& request : requests)
        severalRanges = severalRanges || request.headers.value("range").contains(',');
    // The shape of the requests is checked only where the server honours several ranges: at least
    // one request must combine ranges, and four requests must be enough.
    if (behaviour == TestHttpServer::RangeBehaviour::Honour) {
        QVERIFY(severalRanges);
        QVERIFY2(requests.size() <= 4, qPrintable(QString::number(requests.size())));
    }
    // A reused connection is expected only with keep-alive on; the last row has a connection per
    // request.
    if (keepAlive && behaviour == TestHttpServer::RangeBehaviour::Honour)
        QCOMPARE(m_server->connectionsAccepted(), 1);
}

// The number selects a case in the test's switch, and the text is a piece of the log line that
// shows the fallback happened for the intended reason.
void TestPackageDownload::fallsBackToTheWholePackage_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("logged");
    QTest::newRow("the server ignores ranges") << 0 << QStringLiteral("它不支持分段");
    QTest::newRow("the earlier package's bytes differ under the same records") << 1 << QStringLiteral("MD5");
    QTest::newRow("a local header differs from its central record") << 2 << QStringLiteral("在名称上不一致");
    QTest::newRow("the earlier package's directory is damaged")
        << 3 << QStringLiteral("没有可取用的早先汉化包");
}

void TestPackageDownload::fallsBackToTheWholePackage()
{
    QFETCH(int, fault);
    QFETCH(QString, logged);
    switch (fault) {
    case 0:
        m_server->setRangeBehaviour(kPath, TestHttpServer::RangeBehaviour::Ignore);
        break;
    case 1: {
        // One byte of member 20's data, well inside it; its records still say what they said.
        QByteArray damaged = m_old;
        // The fixed part of a local header is 30 bytes and this member's name is 20, so 100 bytes
        // further on lies past both.
        const qint64 at = localHeaderOffset(m_old, 20) + 100;
        // XOR with a nonzero value changes the byte whatever it was.
        damaged[at] = char(damaged[at] ^ 0x55);
        QVERIFY(ZipMaker::writeBytes(oldPackage(), damaged));
        break;
    }
    case 2: {
        // The new package's local header of unchanged member 3 names another file.
        const qint64 at = localHeaderOffset(m_new, 3) + 30;
        // Offset 30 is the first letter of the name, so "assets/3/file3.lang" becomes
        // "Xssets/3/file3.lang" while the central directory keeps the old name. The expected MD5
        // is computed after this change, so the altered package is the right result for the whole
        // download.
        m_new[at] = 'X';
        m_server->serveBytes(kPath, m_new);
        break;
    }
    case 3:
        // Dropping the last 10 bytes cuts into the end of the file, where the zip end record
        // stands, so the directory can no longer be located.
        QVERIFY(ZipMaker::writeBytes(oldPackage(), m_old.left(m_old.size() - 10)));
        break;
    }
    const DownloadResult result = run(md5Of(m_new));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    // Requests of the abandoned patch carry a Range header and are not counted, which leaves
    // exactly one for the whole package.
    QCOMPARE(wholeRequests(), 1);
    QVERIFY2(!m_log.filter(logged).isEmpty(), qPrintable(m_log.join(u'\n')));
    QVERIFY(!QFileInfo::exists(ZipPatchDownload::recordPath(target())));
}

// The connection drops in the middle of a changed member: the retry asks only for what is missing.
void TestPackageDownload::aCutPatchGoesOnAsAPatch()
{
    const qint64 changedAt = localHeaderOffset(m_new, 31);
    // The extra 500 bytes take the cut past the member's header and name and into its data.
    m_server->cutAt(kPath, {changedAt + 500});
    const DownloadResult result = run(md5Of(m_new));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    QCOMPARE(wholeRequests(), 0);
    QVERIFY(!m_log.filter(QStringLiteral("第 1 次重试（共 3 次）")).isEmpty());
    QVERIFY(!m_log.filter(QStringLiteral("续传，已有")).isEmpty());

    // Against the same patch undisturbed: the bytes before the cut are not asked for again.
    const qint64 cutSent = m_server->bodyBytesSent();
    // The retry asks only for what did not arrive (Qt may send the cut request once more by
    // itself, which costs the same again at most).
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(kPath);
    QVERIFY(requests.size() >= 4);
    // The first request is for the end of the file, so the second is the one to compare with. Of
    // the changed members, 7 is the larger, so asking for it again would bring the last request
    // close to the size of the second.
    QVERIFY2(
        askedBytes(requests.last()) * 2 < askedBytes(requests.at(1)),
        qPrintable(
            QStringLiteral("%1 after %2").arg(askedBytes(requests.last())).arg(askedBytes(requests.at(1)))));
    // The finished package is removed so that the second run has to patch again from the older
    // one.
    QFile::remove(target());
    m_server->clearRequests();
    QVERIFY(run(md5Of(m_new)).ok);
    const qint64 plainSent = m_server->bodyBytesSent();
    QVERIFY2(cutSent < plainSent * 3 / 2,
             qPrintable(QStringLiteral("%1 against %2").arg(cutSent).arg(plainSent)));
}

// The dialog closed in the middle: the next download goes on from the record beside the part.
void TestPackageDownload::aPatchLeftByAnEarlierRunGoesOn()
{
    // Slows the server down so that the download can be stopped before it ends.
    m_server->setThrottle(100 * 1024);
    {
        // Lives only in this block: leaving it destroys the download in mid-transfer, and just the
        // files on disk remain for the next one.
        const std::unique_ptr<PackageDownload> first = makeDownload(md5Of(m_new));
        QSignalSpy progress(first.get(), &PackageDownload::progress);
        first->start();
        // Waits until more than half of the planned bytes have arrived, for instance 5001 of
        // 10000.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() * 2 >
                                                            progress.last().at(1).toLongLong(),
                                 20000);
    }
    QVERIFY(QFileInfo::exists(ZipPatchDownload::recordPath(target())));
    const qint64 firstSent = m_server->bodyBytesSent();
    m_server->setThrottle(0);
    const DownloadResult result = run(md5Of(m_new));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    QCOMPARE(wholeRequests(), 0);
    QVERIFY(!m_log.filter(QStringLiteral("续传，已有")).isEmpty());
    // The server's count runs on over both downloads, so the first one's share is subtracted. With
    // over half already on disk, the second has to send less than the first.
    const qint64 secondSent = m_server->bodyBytesSent() - firstSent;
    QVERIFY2(secondSent < firstSent, qPrintable(QStringLiteral("%1 then %2").arg(firstSent).arg(secondSent)));
}

void TestPackageDownload::withoutEarlierPackagesDownloadsTheWhole()
{
    QVERIFY(QFile::remove(oldPackage()));
    const DownloadResult result = run(md5Of(m_new));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    // With nothing to compare against, no directory request is made: the single request is the one
    // for the whole package.
    QCOMPARE(m_server->requestsFor(kPath).size(), 1);
    QCOMPARE(wholeRequests(), 1);
}

// Zip64 end records before a directory that the first request for the end of the file does not
// hold whole: the rest of it is asked for, and the patch goes on as for any package.
void TestPackageDownload::readsADirectoryLongerThanTheFirstRequest()
{
    // The index names the one member that gets a different seed; -1 matches none and gives the
    // older package.
    const auto packageOf = [](int changed) {
        QList<ZipMaker::RawMember> members;
        for (int i = 0; i < 1200; ++i) {
            // The number is padded to five digits, so every name is 60 bytes long. A central
            // record takes 46 bytes plus the name, and 1200 records of at least 106 bytes come to
            // 127200 or more, well above the 65536 bytes of the first request.
            const QByteArray name =
                QStringLiteral("assets/textures/very/deep/folder/of/the/game/member%1.png")
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .toUtf8();
            members << ZipMaker::rawMember(name,
                                           ZipMaker::textLikeBytes(2000, quint32(i == changed ? 99999 : i)));
        }
        return ZipMaker::assemble(members, true, true);
    };
    m_old = packageOf(-1);
    m_new = packageOf(600);
    // Replaces the package written by init(); the file name stays the same, so it is found in the
    // same way.
    QVERIFY(ZipMaker::writeBytes(oldPackage(), m_old));
    m_server->serveBytes(kPath, m_new);
    QString error;
    // The last 70000 bytes are enough here, as only the end records are looked for and not the
    // directory itself.
    const std::optional<ZipDirectory::EndRecords> end =
        ZipDirectory::findEndRecords(m_new.right(70000), quint64(m_new.size()), &error);
    QVERIFY2(end, qPrintable(error));
    // Guards the premise of the test: with a shorter directory the first request would hold it
    // whole and the second would never be needed.
    QVERIFY(end->directorySize > 64 * 1024);

    const DownloadResult result = run(md5Of(m_new));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    QCOMPARE(wholeRequests(), 0);
    const QList<TestHttpServer::Request> requests = m_server->requestsFor(kPath);
    QVERIFY(requests.size() >= 3);
    // The first request takes the last 65536 bytes, without knowing the size of the file. The next
    // is a single range for the rest of the directory, and ranges for members come after that.
    QCOMPARE(requests.at(0).headers.value("range"), QByteArray("bytes=-65536"));
    QVERIFY(!requests.at(1).headers.value("range").contains(','));
    // The limit has to leave room for the directory, which is fetched in full although a single
    // member changed.
    QVERIFY2(m_server->bodyBytesSent() < m_new.size() / 5,
             qPrintable(QStringLiteral("%1 of %2").arg(m_server->bodyBytesSent()).arg(m_new.size())));
}

void TestPackageDownload::retryNowEndsThePauseOfEitherWay_data()
{
    QTest::addColumn<bool>("patch");
    QTest::newRow("the patch") << true;
    QTest::newRow("the whole package") << false;
}

// The connection drops, and the pause before the next attempt is longer than any test waits:
// retryNow() starts that attempt at once, whichever way the package is coming.
void TestPackageDownload::retryNowEndsThePauseOfEitherWay()
{
    QFETCH(bool, patch);
    if (patch) {
        // For the patch, the cut must fall in a changed member, since unchanged ones are not
        // fetched and a cut there would not be reached.
        m_server->cutAt(kPath, {localHeaderOffset(m_new, 31) + 500});
    } else {
        QVERIFY(QFile::remove(oldPackage()));
        // Without an older package the file comes from start to end, so the middle is certain to
        // be reached.
        m_server->cutAt(kPath, {m_new.size() / 2});
    }
    // 600000 ms, against waits of at most 20 seconds below: the download can finish in time only
    // if retryNow() really ends the pause.
    const int pause = 10 * 60 * 1000;
    const std::unique_ptr<PackageDownload> download = makeDownload(md5Of(m_new), pause);
    QSignalSpy retrying(download.get(), &PackageDownload::retrying);
    QSignalSpy finished(download.get(), &PackageDownload::finished);
    // Returns false when there is no pause to end: here before the start, next while the first
    // attempt runs, and at the end of the test after the download has finished.
    QVERIFY(!download->retryNow());
    download->start();
    QVERIFY(!download->retryNow());

    QTRY_COMPARE_WITH_TIMEOUT(retrying.size(), 1, 20000);
    // The fourth argument of the signal is the length of the pause in milliseconds.
    QCOMPARE(retrying.first().at(3).toInt(), pause);
    QVERIFY(download->isWaitingToRetry());
    QVERIFY(download->retryNow());
    // The waiting state has to be over as soon as retryNow() returns, before the event loop runs
    // again.
    QVERIFY(!download->isWaitingToRetry());
    QVERIFY(finished.wait(20000));

    const DownloadResult result = finished.first().first().value<DownloadResult>();
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(readFile(target()), m_new);
    // In the whole-package case two attempts give a count of 1: the second continues from the part
    // on disk and so carries a Range header.
    QCOMPARE(wholeRequests(), patch ? 0 : 1);
    // Still the first pause: the attempt begun by hand succeeded and led to no other.
    QCOMPARE(retrying.size(), 1);
    QVERIFY2(!m_log.filter(QStringLiteral("立即重试")).isEmpty(), qPrintable(m_log.join(u'\n')));
    QVERIFY(!download->retryNow());
}

TQCN_TEST_GUILESS_MAIN(TestPackageDownload)
#include "tst_package_download.moc"
