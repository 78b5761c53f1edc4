/*
 * Exercises the byte range code that downloads rely on: a set of held ranges and its text form,
 * merging and batching ranges for a Range header, and a reader for multipart answers. The tests
 * share no state, so their order does not matter. Where a test has a _data function, Qt Test runs
 * that first and then calls the test once per row, with QFETCH picking up the row's values.
 */
#include "platform/ByteRanges.h"
#include "tests/support/TestMain.h"

#include <QTest>

using ByteRanges::Range;

// The bookkeeping of which bytes of a file are here and the answers servers give to range
// requests: a fault here means a part that claims bytes it does not hold, or ranges lost.
class TestByteRanges : public QObject
{
    Q_OBJECT
private slots:
    void setJoinsAndReportsWhatIsMissing();
    void recordRoundTrips_data();
    void recordRoundTrips();
    void mergesNeighboursWithinTheGap();
    void batchesKeepRequestsWithinServerLimits();
    void readsMultipartAnswersInAnyPieces_data();
    void readsMultipartAnswersInAnyPieces();
    void refusesMultipartAnswersThatDoNotFit_data();
    void refusesMultipartAnswersThatDoNotFit();
};

void TestByteRanges::setJoinsAndReportsWhatIsMissing()
{
    // Ranges are half-open: 10 to 20 holds bytes 10 to 19, so adding 20 to 25 leaves no gap, and a
    // range whose two ends are equal holds nothing.
    ByteRanges::Set set;
    set.add(10, 20);
    set.add(30, 40);
    set.add(20, 25); // touches the first: one range
    set.add(50, 50); // empty: nothing
    QCOMPARE(set.ranges(), (QList<Range>{{10, 25}, {30, 40}}));
    QVERIFY(set.contains(12, 25));
    QVERIFY(!set.contains(24, 31));
    QCOMPARE(set.missing(0, 45), (QList<Range>{{0, 10}, {25, 30}, {40, 45}}));
    set.add(5, 35); // swallows both
    QCOMPARE(set.ranges(), (QList<Range>{{5, 40}}));
    QCOMPARE(set.bytes(), qint64(35));
    QCOMPARE(set.missing(5, 40), QList<Range>());
}

void TestByteRanges::recordRoundTrips_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << QByteArray() << true;
    // 4294967396 is 2^32 + 100. An offset cut to 32 bits would come back as 100, and the range
    // would then run backwards.
    QTest::newRow("ranges") << QByteArray("0-100,200-4294967396") << true;
    QTest::newRow("backwards") << QByteArray("100-50") << false;
    QTest::newRow("cut off") << QByteArray("0-100,200") << false;
    QTest::newRow("negative") << QByteArray("-5-10") << false;
}

void TestByteRanges::recordRoundTrips()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    // Empty text is a valid record of an empty set, whereas malformed text yields no set at all.
    const std::optional<ByteRanges::Set> set = ByteRanges::Set::parse(text);
    QCOMPARE(set.has_value(), valid);
    if (valid)
        QCOMPARE(set->toText(), text);
}

void TestByteRanges::mergesNeighboursWithinTheGap()
{
    // The gaps between neighbours are 10, 70 and 1 bytes. The limit is inclusive: a gap of exactly
    // 10 is closed by merge(ranges, 10).
    const QList<Range> ranges{{0, 10}, {20, 30}, {100, 110}, {111, 120}};
    QCOMPARE(ByteRanges::merge(ranges, 0), ranges);
    QCOMPARE(ByteRanges::merge(ranges, 1), (QList<Range>{{0, 10}, {20, 30}, {100, 120}}));
    QCOMPARE(ByteRanges::merge(ranges, 10), (QList<Range>{{0, 30}, {100, 120}}));
    // HTTP names the last byte itself, so the half-open 100 to 120 is written as 100-119.
    QCOMPARE(ByteRanges::rangeHeader({{0, 10}, {100, 120}}), QByteArray("bytes=0-9,100-119"));
}

void TestByteRanges::batchesKeepRequestsWithinServerLimits()
{
    QList<Range> ranges;
    for (qint64 i = 0; i < 250; ++i)
        ranges << Range{i * 1'000'000'000, i * 1'000'000'000 + 10};
    // The longest range here takes 26 characters with its comma, so 100 of them need about 2600
    // and the count limit is reached before the 4000 characters.
    const QList<QList<Range>> batches = ByteRanges::batches(ranges, 100, 4000);
    QList<Range> all;
    for (const QList<Range>& batch : batches) {
        QVERIFY(batch.size() <= 100);
        // The extra 6 is the length of "bytes=", which the limit does not count.
        QVERIFY(ByteRanges::rangeHeader(batch).size() <= 4000 + 6);
        all << batch;
    }
    QCOMPARE(all, ranges);
}

void TestByteRanges::readsMultipartAnswersInAnyPieces_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("whole") << 100000;
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("seven bytes") << 7;
}

void TestByteRanges::readsMultipartAnswersInAnyPieces()
{
    QFETCH(int, pieceSize);
    QCOMPARE(ByteRanges::multipartBoundary("multipart/byteranges; boundary=\"abc\""), QByteArray("abc"));
    const QByteArray body =
        "preamble\r\n--abc\r\nContent-Type: application/zip\r\nContent-Range: bytes 0-4/100\r\n\r\n"
        "01234\r\n--abc\r\ncontent-range: bytes 90-99/100\r\n\r\n--abc--\r\n-\r\n--abc--\r\nepilogue";
    QList<QPair<qint64, QByteArray>> parts;
    // One part may arrive in several calls. Bytes that start where the last part ends are joined
    // to it: the first part ends at 5, so offset 90 opens a new one.
    ByteRanges::MultipartReader reader("abc", [&](qint64 offset, const QByteArray& bytes) {
        if (!parts.isEmpty() && parts.last().first + parts.last().second.size() == offset)
            parts.last().second += bytes;
        else
            parts.append({offset, bytes});
        return true;
    });
    for (qsizetype at = 0; at < body.size(); at += pieceSize)
        QVERIFY2(reader.feed(body.mid(at, pieceSize)), reader.error().constData());
    QVERIFY(reader.finished());
    QCOMPARE(reader.total(), qint64(100));
    // The second part's data looks like a delimiter: its length decides, not its content.
    QCOMPARE(parts, (QList<QPair<qint64, QByteArray>>{{0, "01234"}, {90, "--abc--\r\n-"}}));
}

void TestByteRanges::refusesMultipartAnswersThatDoNotFit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("no Content-Range") << QByteArray("--abc\r\nContent-Type: x\r\n\r\n01234\r\n--abc--\r\n");
    QTest::newRow("parts of files of different sizes") << QByteArray(
        "--abc\r\nContent-Range: bytes 0-0/10\r\n\r\nx\r\n--abc\r\nContent-Range: bytes 1-1/11\r\n\r\n"
        "y\r\n--abc--\r\n");
    // The range promises one byte, so "yz" stands where the line break before the next delimiter
    // has to be.
    QTest::newRow("bytes after a part's data")
        << QByteArray("--abc\r\nContent-Range: bytes 0-0/10\r\n\r\nxyz\r\n--abc--\r\n");
}

void TestByteRanges::refusesMultipartAnswersThatDoNotFit()
{
    QFETCH(QByteArray, body);
    // The callback accepts everything, so the refusal has to come from the reader itself.
    ByteRanges::MultipartReader reader("abc", [](qint64, const QByteArray&) { return true; });
    QVERIFY(!reader.feed(body));
    QVERIFY(!reader.finished());
    QVERIFY(!reader.error().isEmpty());
}

TQCN_TEST_GUILESS_MAIN(TestByteRanges)
#include "tst_byte_ranges.moc"
