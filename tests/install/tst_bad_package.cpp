/*
 * Checks how a verdict that a downloaded package is bad is kept and later weighed against the
 * server. The verdict lives in a small text file beside the package: remember() writes it together
 * with what the server said of its copy, recall() reads it back or deletes it when it does not
 * fit, and compare() holds it against a fresh answer to say whether the server's copy is
 * unchanged, changed or cannot be told. Most tests build the server's answers by hand. The last
 * one takes the whole path through a probe and a local HTTP server. Each test starts in a new
 * folder, so no record carries over.
 */
#include "install/BadPackage.h"
#include "platform/ServerFileFacts.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using BadPackage::Kind;
using BadPackage::ServerCopy;
using Outcome = ServerFileFacts::Outcome;

namespace {

// The capitals matter: one row asks with toLower() and still expects the record to be found and to
// give the digest back in this spelling.
constexpr char kMd5[] = "0123456789ABCDEF0123456789ABCDEF";

// Builds a successful answer without any network. Tests that need a failure overwrite the outcome
// afterwards; a size of -1 stands for one the server did not tell.
ServerFileFacts answered(const QByteArray& etag, const QByteArray& lastModified, qint64 size)
{
    ServerFileFacts facts;
    facts.outcome = Outcome::Ok;
    facts.httpStatus = 200;
    facts.etag = etag;
    facts.lastModified = lastModified;
    facts.size = size;
    return facts;
}

// A missing file and an empty one both give an empty array, so tests that care whether a file is
// there ask QFileInfo::exists() instead.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the content of an existing file but creates no folders: the parent has to be there
// already, which init() sees to.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Hidden and system files are listed too, so a temporary file left behind by a write would show up
// in the exact comparisons made with this list.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Byte i is seed + 13 * i, wrapped to one byte: seed 1 gives 1, 14, 27 and seed 9 gives 9, 22, 35.
// Two arrays of different seeds from this file therefore differ at every position even when they
// are equally long.
QByteArray patterned(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 13);
    return bytes;
}

// Runs one probe to its end while the event loop turns, since the answer arrives by signal. An
// empty result means that no signal came within 30 seconds; a server that cannot be reached still
// gives facts, with an outcome that says so.
std::optional<ServerFileFacts> probeOnce(const QUrl& url)
{
    ServerFileProbe probe(url, 20000);
    std::optional<ServerFileFacts> facts;
    QObject::connect(&probe, &ServerFileProbe::finished, [&facts](const ServerFileFacts& f) { facts = f; });
    probe.start();
    if (!QTest::qWaitFor([&facts] { return facts.has_value(); }, 30000))
        return std::nullopt;
    return facts;
}

} // namespace

// Slots ending in _data fill the table for the test of the same name, which then runs once per
// row.
class TestBadPackage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void compare_data();
    void compare();

    void rememberedIsRecalled_data();
    void rememberedIsRecalled();
    void aLaterJudgementReplacesTheRecord();
    void anotherDigestDropsTheRecord();
    void anotherPackageDropsTheRecord();
    void aCutRecordNeverCounts();
    void unreadableRecordsAreDropped_data();
    void unreadableRecordsAreDropped();
    void nothingIsRecalledBeforeTheUpdateRecordIsRead();
    void rememberRefuses_data();
    void rememberRefuses();
    void forget();

    void judgedAgainstTheRealServer_data();
    void judgedAgainstTheRealServer();

private:
    // Assigning a new folder in init() deletes the previous one with everything the last test left
    // in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path: no test creates the package itself, so the file lists expected below hold just
    // the record and what a test adds on purpose.
    QString m_package;
};

// QTest calls this before each test and before each row of a table. The version folder is made
// here, and the file name 4567.zip has to match the package line in the records written by hand
// further down.
void TestBadPackage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("1.2.3")));
    m_package = m_dir->filePath(QStringLiteral("1.2.3/4567.zip"));
}

// The rows fix an order of evidence. ETags decide when both sides have one, then dates together
// with the size, and the size alone only when neither side has an ETag or a date. A known size
// that differs means a change whatever the rest says, and an answer that is not Ok settles
// nothing.
void TestBadPackage::compare_data()
{
    QTest::addColumn<QByteArray>("judgedEtag");
    QTest::addColumn<QByteArray>("judgedDate");
    QTest::addColumn<qint64>("judgedSize");
    QTest::addColumn<int>("nowOutcome");
    QTest::addColumn<QByteArray>("nowEtag");
    QTest::addColumn<QByteArray>("nowDate");
    QTest::addColumn<qint64>("nowSize");
    QTest::addColumn<ServerCopy>("expected");

    const QByteArray tag = "\"5f-a1\"";
    const QByteArray otherTag = "\"5f-a2\"";
    const QByteArray date = "Tue, 04 Jun 2024 08:12:31 GMT";
    const QByteArray laterDate = "Tue, 04 Jun 2024 08:12:32 GMT";
    const int ok = int(Outcome::Ok);
    const qint64 unknown = -1;

    QTest::newRow("same ETag") << tag << date << 100LL << ok << tag << date << 100LL << ServerCopy::Unchanged;
    // The weak form W/"5f-a1" counts as the same tag as "5f-a1", so a server that starts to mark
    // its tags as weak does not make an old verdict lapse.
    QTest::newRow("same ETag, weakened")
        << tag << QByteArray() << 100LL << ok << "W/" + tag << QByteArray() << 100LL << ServerCopy::Unchanged;
    // Equal ETags are enough by themselves; the size can only contradict them when it is known.
    QTest::newRow("same ETag, no sizes")
        << tag << QByteArray() << unknown << ok << tag << QByteArray() << unknown << ServerCopy::Unchanged;
    QTest::newRow("other ETag") << tag << QByteArray() << 100LL << ok << otherTag << QByteArray() << 100LL
                                << ServerCopy::Changed;
    // The ETag outranks the date: a matching date and size do not rescue a tag that differs.
    QTest::newRow("other ETag, same date and size")
        << tag << date << 100LL << ok << otherTag << date << 100LL << ServerCopy::Changed;
    QTest::newRow("same ETag, other size")
        << tag << date << 100LL << ok << tag << date << 101LL << ServerCopy::Changed;
    QTest::newRow("same date and size")
        << QByteArray() << date << 100LL << ok << QByteArray() << date << 100LL << ServerCopy::Unchanged;
    // With a tag on one side only there is nothing to compare it with, so the date and size that
    // both sides have decide.
    QTest::newRow("ETag dropped, same date and size")
        << tag << date << 100LL << ok << QByteArray() << date << 100LL << ServerCopy::Unchanged;
    QTest::newRow("same date, other size")
        << QByteArray() << date << 100LL << ok << QByteArray() << date << 99LL << ServerCopy::Changed;
    // A date needs its size beside it: 100 then and -1 now is no match, although the date is the
    // same.
    QTest::newRow("same date, size no longer told")
        << QByteArray() << date << 100LL << ok << QByteArray() << date << unknown << ServerCopy::Changed;
    // One second is enough, 08:12:31 against 08:12:32; dates are not compared with any tolerance.
    QTest::newRow("later date, same size")
        << QByteArray() << date << 100LL << ok << QByteArray() << laterDate << 100LL << ServerCopy::Changed;
    // Each side has a validator but of different sorts, so nothing links the two answers and the
    // equal size does not make up for it.
    QTest::newRow("ETag then, only a date now")
        << tag << QByteArray() << 100LL << ok << QByteArray() << date << 100LL << ServerCopy::Changed;
    QTest::newRow("no validator, same size") << QByteArray() << QByteArray() << 100LL << ok << QByteArray()
                                             << QByteArray() << 100LL << ServerCopy::Unchanged;
    QTest::newRow("no validator, other size") << QByteArray() << QByteArray() << 100LL << ok << QByteArray()
                                              << QByteArray() << 101LL << ServerCopy::Changed;
    // Without a tag, a date or a size there is no evidence of sameness, and that counts as a
    // change, not as CannotTell.
    QTest::newRow("no validator, no size") << QByteArray() << QByteArray() << unknown << ok << QByteArray()
                                           << QByteArray() << unknown << ServerCopy::Changed;
    // The size alone is trusted only when neither answer has a validator. One that went, or came
    // as in the next two rows, already shows that the answers differ.
    QTest::newRow("validator then, none now, same size")
        << tag << QByteArray() << 100LL << ok << QByteArray() << QByteArray() << 100LL << ServerCopy::Changed;
    QTest::newRow("none then, ETag now, same size")
        << QByteArray() << QByteArray() << 100LL << ok << tag << QByteArray() << 100LL << ServerCopy::Changed;
    QTest::newRow("none then, date now, same size") << QByteArray() << QByteArray() << 100LL << ok
                                                    << QByteArray() << date << 100LL << ServerCopy::Changed;
    QTest::newRow("unreachable") << tag << date << 100LL << int(Outcome::Unreachable) << QByteArray()
                                 << QByteArray() << unknown << ServerCopy::CannotTell;
    // Every fact matches here, yet the outcome goes first: what comes with an error status says
    // nothing about the file.
    QTest::newRow("error status, facts alike") << tag << date << 100LL << int(Outcome::ErrorStatus) << tag
                                               << date << 100LL << ServerCopy::CannotTell;
}

void TestBadPackage::compare()
{
    QFETCH(QByteArray, judgedEtag);
    QFETCH(QByteArray, judgedDate);
    QFETCH(qint64, judgedSize);
    QFETCH(int, nowOutcome);
    QFETCH(QByteArray, nowEtag);
    QFETCH(QByteArray, nowDate);
    QFETCH(qint64, nowSize);
    QFETCH(ServerCopy, expected);

    // The kind and the time of judging stay at their defaults, as the expected results depend only
    // on the server's facts.
    BadPackage::Record judged;
    judged.manifestMd5 = QString::fromLatin1(kMd5);
    judged.etag = judgedEtag;
    judged.lastModified = judgedDate;
    judged.size = judgedSize;
    // answered() sets the outcome to Ok, so the row's own outcome has to be put in after it.
    ServerFileFacts now = answered(nowEtag, nowDate, nowSize);
    now.outcome = Outcome(nowOutcome);
    QCOMPARE(BadPackage::compare(judged, now), expected);
}

void TestBadPackage::rememberedIsRecalled_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("askedMd5");

    const QString md5 = QString::fromLatin1(kMd5);
    // The ETag contains an equals sign, which also parts key from value in the record; it has to
    // come back whole.
    QTest::newRow("damaged") << Kind::Damaged << QByteArray("\"abc=def\"")
                             << QByteArray("Tue, 04 Jun 2024 08:12:31 GMT") << 123456LL << md5;
    QTest::newRow("mismatch, asked in small letters")
        << Kind::Mismatch << QByteArray("W/\"x\"") << QByteArray() << 5LL << md5.toLower();
    // Nothing optional is known here: empty values and a size of -1 must survive the way through
    // the file as well.
    QTest::newRow("differ, no validator, no size")
        << Kind::Differ << QByteArray() << QByteArray() << -1LL << md5;
}

void TestBadPackage::rememberedIsRecalled()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, date);
    QFETCH(qint64, size);
    QFETCH(QString, askedMd5);

    // The window is a millisecond wider at both ends, so that rounding in the stored time cannot
    // push it outside.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    QString error;
    // The size goes in twice, as what the server tells and as what was judged. The two have to
    // agree, or remember() refuses.
    QVERIFY2(BadPackage::remember(m_package, QString::fromLatin1(kMd5), kind, answered(etag, date, size),
                                  size, &error),
             qPrintable(error));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    // Exactly one file: the record is there under its final name and nothing from writing it is
    // left over.
    QCOMPARE(filesIn(QFileInfo(m_package).path()), QStringList{QStringLiteral("4567.zip.bad")});
    QCOMPARE(BadPackage::recordPath(m_package), m_package + QStringLiteral(".bad"));

    // Twice: recalling leaves the record in place.
    for (int i = 0; i < 2; ++i) {
        const std::optional<BadPackage::Record> record = BadPackage::recall(m_package, askedMd5);
        QVERIFY(record);
        QCOMPARE(record->kind, kind);
        // The digest comes back as it was remembered, also in the row that asks in small letters.
        QCOMPARE(record->manifestMd5, QString::fromLatin1(kMd5));
        QCOMPARE(record->etag, etag);
        QCOMPARE(record->lastModified, date);
        QCOMPARE(record->size, size);
        QVERIFY2(record->judgedAt >= before && record->judgedAt <= after,
                 qPrintable(record->judgedAt.toString(Qt::ISODateWithMs)));
    }
    // Ties kindName() to the file format: the name it returns is the very text stored in the
    // record.
    QVERIFY(readFile(BadPackage::recordPath(m_package))
                .contains("kind=" + BadPackage::kindName(kind).toLatin1()));
}

// There is one record per package. The second judgement overwrites kind, tag and size together,
// and no older file stays beside it.
void TestBadPackage::aLaterJudgementReplacesTheRecord()
{
    const QString md5 = QString::fromLatin1(kMd5);
    QVERIFY(BadPackage::remember(m_package, md5, Kind::Mismatch, answered("\"a\"", {}, 10), 10));
    QVERIFY(BadPackage::remember(m_package, md5, Kind::Damaged, answered("\"b\"", {}, 20), 20));
    const std::optional<BadPackage::Record> record = BadPackage::recall(m_package, md5);
    QVERIFY(record);
    QCOMPARE(record->kind, Kind::Damaged);
    QCOMPARE(record->etag, QByteArray("\"b\""));
    QCOMPARE(record->size, 20);
    QCOMPARE(filesIn(QFileInfo(m_package).path()), QStringList{QStringLiteral("4567.zip.bad")});
}

// A verdict holds only for the digest it was made against. When another one is expected, recall()
// does more than return nothing: it deletes the record.
void TestBadPackage::anotherDigestDropsTheRecord()
{
    QVERIFY(BadPackage::remember(m_package, QString::fromLatin1(kMd5), Kind::Damaged,
                                 answered("\"a\"", {}, 10), 10));
    QVERIFY(!BadPackage::recall(m_package, QStringLiteral("FEDCBA9876543210FEDCBA9876543210")));
    QVERIFY(!QFileInfo::exists(BadPackage::recordPath(m_package)));
    // Gone for good: the first digest finds nothing either.
    QVERIFY(!BadPackage::recall(m_package, QString::fromLatin1(kMd5)));
}

// The record names its package, so a copy placed beside 4568.zip still says 4567.zip and is
// dropped. Only the copy goes; the record it was made from still counts.
void TestBadPackage::anotherPackageDropsTheRecord()
{
    QVERIFY(BadPackage::remember(m_package, QString::fromLatin1(kMd5), Kind::Damaged,
                                 answered("\"a\"", {}, 10), 10));
    const QString other = m_dir->filePath(QStringLiteral("1.2.3/4568.zip"));
    QVERIFY(QFile::copy(BadPackage::recordPath(m_package), BadPackage::recordPath(other)));
    QVERIFY(!BadPackage::recall(other, QString::fromLatin1(kMd5)));
    QVERIFY(!QFileInfo::exists(BadPackage::recordPath(other)));
    QVERIFY(BadPackage::recall(m_package, QString::fromLatin1(kMd5)));
}

// Tries every shorter length, from an empty file to one that lacks just the last byte. A record
// cut off in writing must never pass for a verdict, not even with all its values readable.
void TestBadPackage::aCutRecordNeverCounts()
{
    const QString md5 = QString::fromLatin1(kMd5);
    QVERIFY(BadPackage::remember(m_package, md5, Kind::Mismatch,
                                 answered("\"5f-a1\"", "Tue, 04 Jun 2024 08:12:31 GMT", 4096), 4096));
    const QString path = BadPackage::recordPath(m_package);
    const QByteArray whole = readFile(path);
    // readFile() gives an empty array on failure, and the loop would then run no round and prove
    // nothing.
    QVERIFY(whole.size() > 20);
    for (qsizetype length = 0; length < whole.size(); ++length) {
        // Has to be written anew in each round, because recall() deletes every record it rejects.
        QVERIFY(writeFile(path, whole.left(length)));
        QVERIFY2(!BadPackage::recall(m_package, md5), qPrintable(QString::number(length)));
        QVERIFY2(!QFileInfo::exists(path), qPrintable(QString::number(length)));
    }
    // The same bytes in full are accepted again, which shows that the cut alone caused the
    // rejections.
    QVERIFY(writeFile(path, whole));
    QVERIFY(BadPackage::recall(m_package, md5));
}

void TestBadPackage::unreadableRecordsAreDropped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("counts");

    // The package name and digest match what the test asks for, so a row is not dropped merely for
    // belonging to something else. Most rows put a kind between head and rest and close with the
    // end line.
    const QByteArray head = "format=1\npackage=4567.zip\nmd5=" + QByteArray(kMd5) + "\n";
    const QByteArray rest = "etag=\"a\"\nlast-modified=\nsize=10\njudged=2024-06-04T08:12:31.000Z\n";
    QTest::newRow("whole") << head + "kind=damaged\n" + rest + "end\n" << true;
    // An unknown key is skipped as long as the format number is still 1, so keys can be added
    // without making older readers drop the record.
    QTest::newRow("a key of a later version") << head + "kind=damaged\nmirror=2\n" + rest + "end\n" << true;
    // Unlike an unknown key, an unknown kind makes the whole record worthless: there is no verdict
    // left to report.
    QTest::newRow("unknown kind") << head + "kind=broken\n" + rest + "end\n" << false;
    QTest::newRow("no kind") << head + rest + "end\n" << false;
    QTest::newRow("other format") << "format=2\npackage=4567.zip\nmd5=" + QByteArray(kMd5) +
                                         "\nkind=damaged\n" + rest + "end\n"
                                  << false;
    QTest::newRow("size not a number") << head + "kind=damaged\nsize=ten\nend\n" << false;
    QTest::newRow("a line without a key") << head + "kind=damaged\ngarbage\n" + rest + "end\n" << false;
    QTest::newRow("no md5") << "format=1\npackage=4567.zip\nkind=damaged\n" + rest + "end\n" << false;
    QTest::newRow("binary") << QByteArray("\x00\xff\x13\nend\n", 9) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestBadPackage::unreadableRecordsAreDropped()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, counts);

    const QString path = BadPackage::recordPath(m_package);
    QVERIFY(writeFile(path, text));
    const std::optional<BadPackage::Record> record = BadPackage::recall(m_package, QString::fromLatin1(kMd5));
    QCOMPARE(record.has_value(), counts);
    // One flag answers both questions: a record that counts stays on disk, and one that does not
    // is removed by the same call.
    QCOMPARE(QFileInfo::exists(path), counts);
    if (counts) {
        QCOMPARE(record->kind, Kind::Damaged);
        QCOMPARE(record->size, 10);
        // The Z at the end of the stored time means UTC; reading it as local time would shift it
        // on most machines.
        QCOMPARE(record->judgedAt, QDateTime(QDate(2024, 6, 4), QTime(8, 12, 31), Qt::UTC));
    }
}

// An empty digest means that it is not known yet, which is no mismatch. recall() returns nothing
// but must leave the file alone, or asking too early would destroy a good verdict; the last line
// finds it again.
void TestBadPackage::nothingIsRecalledBeforeTheUpdateRecordIsRead()
{
    QVERIFY(BadPackage::remember(m_package, QString::fromLatin1(kMd5), Kind::Damaged,
                                 answered("\"a\"", {}, 10), 10));
    QVERIFY(!BadPackage::recall(m_package, QString()));
    QVERIFY(QFileInfo::exists(BadPackage::recordPath(m_package)));
    QVERIFY(BadPackage::recall(m_package, QString::fromLatin1(kMd5)));
}

// Each row breaks one condition for a record: a server that answered with the file, a size equal
// to the judged one, a digest, and values that fit on one line.
void TestBadPackage::rememberRefuses_data()
{
    QTest::addColumn<QString>("md5");
    QTest::addColumn<ServerFileFacts>("served");
    QTest::addColumn<qint64>("judgedSize");

    const QString md5 = QString::fromLatin1(kMd5);
    ServerFileFacts unreachable;
    unreachable.outcome = Outcome::Unreachable;
    ServerFileFacts notFound = answered({}, {}, -1);
    notFound.outcome = Outcome::ErrorStatus;
    notFound.httpStatus = 404;
    QTest::newRow("server unreachable") << md5 << unreachable << 10LL;
    QTest::newRow("server has no such file") << md5 << notFound << 10LL;
    // The server tells 11 bytes but 10 were judged. A record would tie the verdict to the facts of
    // a file nobody has examined.
    QTest::newRow("the server's file is no longer the judged one")
        << md5 << answered("\"a\"", {}, 11) << 10LL;
    QTest::newRow("no digest to judge against") << QString() << answered("\"a\"", {}, 10) << 10LL;
    // The record has one key per line, so this tag would bring in a kind line of its own.
    QTest::newRow("a line break in a value") << md5 << answered("\"a\"\nkind=damaged", {}, 10) << 10LL;
}

void TestBadPackage::rememberRefuses()
{
    QFETCH(QString, md5);
    QFETCH(ServerFileFacts, served);
    QFETCH(qint64, judgedSize);

    QString error;
    QVERIFY(!BadPackage::remember(m_package, md5, Kind::Damaged, served, judgedSize, &error));
    // The caller gets a reason with every refusal, and the next check shows that not even part of
    // a record was written.
    QVERIFY(!error.isEmpty());
    QCOMPARE(filesIn(QFileInfo(m_package).path()), QStringList());
}

// Forgetting is a success also when there was no record, so callers need not look first.
void TestBadPackage::forget()
{
    QVERIFY(BadPackage::forget(m_package)); // nothing to forget
    QVERIFY(BadPackage::remember(m_package, QString::fromLatin1(kMd5), Kind::Damaged,
                                 answered("\"a\"", {}, 10), 10));
    // Shares the package's name as its prefix. It has to survive, so forget() must remove the
    // record alone and not everything that begins like the package.
    QVERIFY(writeFile(m_package + QStringLiteral(".damaged"), "kept for diagnosis"));
    QVERIFY(BadPackage::forget(m_package));
    QVERIFY(!BadPackage::recall(m_package, QString::fromLatin1(kMd5)));
    QCOMPARE(filesIn(QFileInfo(m_package).path()), QStringList{QStringLiteral("4567.zip.damaged")});
}

// The whole way: what the server says when the package is judged bad is kept, and a later answer
// is compared with it, for servers that name their files by ETag, by date only, or not at all.
void TestBadPackage::judgedAgainstTheRealServer_data()
{
    QTest::addColumn<bool>("sendEtag");
    QTest::addColumn<QByteArray>("date");        // empty: none sent
    QTest::addColumn<QByteArray>("replacement"); // served after the judgement; empty: none
    QTest::addColumn<QByteArray>("laterDate");
    QTest::addColumn<ServerCopy>("expected");

    const QByteArray date = "Tue, 04 Jun 2024 08:12:31 GMT";
    const QByteArray later = "Wed, 05 Jun 2024 10:00:00 GMT";
    // As long as the bad package but different in every byte, so the size cannot give the
    // replacement away; the other one is a single byte longer.
    const QByteArray sameSize = patterned(200'000, 9);
    const QByteArray otherSize = patterned(200'001, 9);
    QTest::newRow("ETag, same file") << true << date << QByteArray() << date << ServerCopy::Unchanged;
    // Date and size both stay the same here, so only the ETag can reveal the replacement.
    QTest::newRow("ETag, replaced by one of the same size")
        << true << date << sameSize << date << ServerCopy::Changed;
    QTest::newRow("date only, same file") << false << date << QByteArray() << date << ServerCopy::Unchanged;
    QTest::newRow("date only, replaced, later date")
        << false << date << sameSize << later << ServerCopy::Changed;
    // The date is unchanged, so the one byte more, 200,001 against 200,000, is what tells.
    QTest::newRow("date only, replaced, other size, same date")
        << false << date << otherSize << date << ServerCopy::Changed;
    QTest::newRow("nothing but the size, same file")
        << false << QByteArray() << QByteArray() << QByteArray() << ServerCopy::Unchanged;
    QTest::newRow("nothing but the size, other size")
        << false << QByteArray() << otherSize << QByteArray() << ServerCopy::Changed;
}

void TestBadPackage::judgedAgainstTheRealServer()
{
    QFETCH(bool, sendEtag);
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, replacement);
    QFETCH(QByteArray, laterDate);
    QFETCH(ServerCopy, expected);

    // Held by pointer so that it can be shut down in the middle of the test.
    auto server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    const QString path = QStringLiteral("/Download/1.2.3/4567.zip");
    const QByteArray bad = patterned(200'000, 1);
    server->serveBytes(path, bad);
    if (!sendEtag)
        server->withholdEtag(path);
    if (!date.isEmpty())
        server->setLastModified(path, date);

    // Asked before anything is replaced: these facts describe the copy that is judged bad, and its
    // size has to equal bad.size() for remember() to accept them.
    const std::optional<ServerFileFacts> then = probeOnce(server->url(path));
    QVERIFY(then);
    QCOMPARE(then->outcome, Outcome::Ok);
    QString error;
    QVERIFY2(
        BadPackage::remember(m_package, QString::fromLatin1(kMd5), Kind::Damaged, *then, bad.size(), &error),
        qPrintable(error));

    if (!replacement.isEmpty())
        server->serveBytes(path, replacement);
    if (!laterDate.isEmpty())
        server->setLastModified(path, laterDate);
    // Read back from disk instead of reusing the first answer, so the comparison also covers what
    // writing and reading do to the values.
    const std::optional<BadPackage::Record> judged = BadPackage::recall(m_package, QString::fromLatin1(kMd5));
    QVERIFY(judged);
    const std::optional<ServerFileFacts> now = probeOnce(server->url(path));
    QVERIFY(now);
    QCOMPARE(BadPackage::compare(*judged, *now), expected);

    // Once the server is gone, nothing can be told.
    const QUrl url = server->url(path);
    // The address had to be fetched first, as it comes from the server object that is destroyed
    // here.
    server.reset();
    const std::optional<ServerFileFacts> gone = probeOnce(url);
    QVERIFY(gone);
    QCOMPARE(gone->outcome, Outcome::Unreachable);
    QCOMPARE(BadPackage::compare(*judged, *gone), ServerCopy::CannotTell);
}

TQCN_TEST_GUILESS_MAIN(TestBadPackage)
#include "tst_bad_package.moc"
