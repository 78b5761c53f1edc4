/*
 * Checks how an update is pieced together from zip packages already on disk, using small archives
 * built in memory. The helpers vary one base list of files, a data table pairs an old and a new
 * archive, and the main test writes both to a temporary folder, plans the copies and compares the
 * planned byte ranges. Two further tests cover which packages on disk are picked up as sources and
 * how the end records are located when just the last bytes of an archive are at hand.
 */
#include "install/DeltaPlan.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

using Files = QList<QPair<QString, QByteArray>>;

// The maker writes to a path, so the archive goes through a temporary file that disappears with
// dir. An empty array means writing or reopening failed; the main test rejects an empty new
// package before using it.
QByteArray zipOf(const Files& files, ZipMaker::Compression compression = ZipMaker::Compression::Deflate)
{
    QTemporaryDir dir;
    ZipMaker maker(compression);
    for (const auto& [name, content] : files)
        maker.addFile(name, content);
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    QFile file(path);
    if (!maker.write(path) || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Gives every member the same flags. With zip64End the archive closes with a 56-byte zip64 end
// record, a 20-byte locator and the usual 22-byte end record, sizes the tail test counts on.
QByteArray rawZipOf(const Files& files, quint16 flags, bool zip64End)
{
    QList<ZipMaker::RawMember> members;
    for (const auto& [name, content] : files) {
        ZipMaker::RawMember m = ZipMaker::rawMember(name.toUtf8(), content);
        m.flags = flags;
        members << m;
    }
    return ZipMaker::assemble(members, true, zip64End);
}

// The seed stands for the content: rows that need equal bytes repeat a seed, rows that need a
// change take an unused one. With the default size a replaced language file keeps its 3000 bytes,
// so its uncompressed size does not give the change away.
QByteArray text(int seed, int size = 3000)
{
    return ZipMaker::textLikeBytes(size, quint32(seed));
}

// The order here is the order in the archive, and some rows depend on it: changing or removing an
// earlier member can shift the ones behind it.
const Files kBase{{QStringLiteral("lang/zh_CN.lang"), text(1)},
                  {QStringLiteral("lang/en_US.lang"), text(2)},
                  {QStringLiteral("fonts/simsun.txt"), text(3, 9000)},
                  {QStringLiteral("lib/TQCore.jar"), text(4, 20000)}};

// Replaces in place, so the member keeps its position; an unknown name goes to the end. The list
// is taken by value, which leaves kBase untouched for the next row.
Files with(Files files, const QString& name, const QByteArray& content)
{
    for (auto& file : files) {
        if (file.first == name) {
            file.second = content;
            return files;
        }
    }
    files.append({name, content});
    return files;
}

Files without(Files files, const QString& name)
{
    files.removeIf([&](const auto& file) { return file.first == name; });
    return files;
}

QStringList namesOf(const Files& files)
{
    QStringList names;
    for (const auto& file : files)
        names << file.first;
    return names;
}

} // namespace

// The plan of which bytes of a new package come from an earlier one, for pairs of packages: what is
// copied must be byte for byte what the new package holds there, and every member that is the
// same (name, checksum, sizes, method, flags) is copied, nothing else.
class TestDeltaPlan : public QObject
{
    Q_OBJECT
private slots:
    void copiesExactlyTheUnchangedMembers_data();
    void copiesExactlyTheUnchangedMembers();
    void findsEarlierPackagesButNotTheTarget();
    void readsTheEndRecordsFromATailOnly();
};

void TestDeltaPlan::copiesExactlyTheUnchangedMembers_data()
{
    QTest::addColumn<QByteArray>("oldZip");
    QTest::addColumn<QByteArray>("newZip");
    QTest::addColumn<QStringList>("copied");
    QTest::addColumn<bool>("oldUsable");

    const QByteArray base = zipOf(kBase);
    const QStringList all = namesOf(kBase);
    QTest::newRow("nothing changed") << base << base << all << true;
    // The changed member is the first one, so the other three may lie at different offsets in the
    // two packages and must still be matched.
    QTest::newRow("one member changed")
        << base << zipOf(with(kBase, QStringLiteral("lang/zh_CN.lang"), text(9)))
        << QStringList{QStringLiteral("lang/en_US.lang"), QStringLiteral("fonts/simsun.txt"),
                       QStringLiteral("lib/TQCore.jar")}
        << true;
    QTest::newRow("members added") << base
                                   << zipOf(with(with(kBase, QStringLiteral("lang/ja_JP.lang"), text(7)),
                                                 QStringLiteral("a/first.txt"), text(8)))
                                   << all << true;
    QTest::newRow("member removed") << base << zipOf(without(kBase, QStringLiteral("fonts/simsun.txt")))
                                    << QStringList{QStringLiteral("lang/zh_CN.lang"),
                                                   QStringLiteral("lang/en_US.lang"),
                                                   QStringLiteral("lib/TQCore.jar")}
                                    << true;
    // The same bytes, text(2), return at the same position under another name. They are still
    // expected to be fetched, because a member is matched by name as well as by content.
    Files renamed = without(kBase, QStringLiteral("lang/en_US.lang"));
    renamed.insert(1, {QStringLiteral("lang/en_GB.lang"), text(2)});
    QTest::newRow("member renamed") << base << zipOf(renamed)
                                    << QStringList{QStringLiteral("lang/zh_CN.lang"),
                                                   QStringLiteral("fonts/simsun.txt"),
                                                   QStringLiteral("lib/TQCore.jar")}
                                    << true;
    Files reordered = kBase;
    std::reverse(reordered.begin(), reordered.end());
    QTest::newRow("members reordered") << base << zipOf(reordered) << all << true;
    QTest::newRow("zip64 end records")
        << rawZipOf(kBase, 0, true)
        << rawZipOf(with(kBase, QStringLiteral("lib/TQCore.jar"), text(5)), 0, true)
        << QStringList{QStringLiteral("lang/zh_CN.lang"), QStringLiteral("lang/en_US.lang"),
                       QStringLiteral("fonts/simsun.txt")}
        << true;
    QTest::newRow("data descriptors")
        << rawZipOf(kBase, 0x0008, false)
        << rawZipOf(with(kBase, QStringLiteral("lang/en_US.lang"), text(6)), 0x0008, false)
        << QStringList{QStringLiteral("lang/zh_CN.lang"), QStringLiteral("fonts/simsun.txt"),
                       QStringLiteral("lib/TQCore.jar")}
        << true;
    // The two differ in their end records, not in their members, so everything can still be
    // copied.
    QTest::newRow("old zip64, new plain")
        << rawZipOf(kBase, 0, true) << rawZipOf(kBase, 0, false) << all << true;
    // The old package is readable and leaves no note, yet nothing is copied: stored bytes cannot
    // stand in for deflated ones even though they unpack to the same files.
    QTest::newRow("other compression of the same files")
        << zipOf(kBase, ZipMaker::Compression::Store) << base << QStringList() << true;
    // Thirty bytes are more than the 22-byte end record, so the cut removes it whole along with
    // the last 8 bytes of the directory.
    QTest::newRow("old package cut off") << base.left(base.size() - 30) << base << QStringList() << false;
    QByteArray badHeader = base;
    badHeader[4] = char(0x7f); // the first local header is no longer one its record describes
    // A local header has 30 fixed bytes before the name, so this is the first letter of the first
    // member's name. It now disagrees with the directory, and the whole package is refused, not
    // just that member.
    const qsizetype firstName = 30;
    badHeader[firstName] = 'X';
    QTest::newRow("old package with a damaged local header") << badHeader << base << QStringList() << false;
    QTest::newRow("old package is no zip") << QByteArray(5000, 'x') << base << QStringList() << false;
}

void TestDeltaPlan::copiesExactlyTheUnchangedMembers()
{
    QFETCH(QByteArray, oldZip);
    QFETCH(QByteArray, newZip);
    QFETCH(QStringList, copied);
    QFETCH(bool, oldUsable);
    QVERIFY(!newZip.isEmpty());

    QTemporaryDir dir;
    const QString oldPath = dir.filePath(QStringLiteral("old.zip"));
    QVERIFY(ZipMaker::writeBytes(oldPath, oldZip));
    DeltaPlan plan;
    QStringList notes;
    plan.addPackages({oldPath}, &notes);
    // A usable package is counted and leaves no note; a refused one is not counted and must leave
    // a note.
    QCOMPARE(plan.packageCount(), oldUsable ? 1 : 0);
    QCOMPARE(notes.isEmpty(), oldUsable);

    QString error;
    const QString newPath = dir.filePath(QStringLiteral("new.zip"));
    QVERIFY(ZipMaker::writeBytes(newPath, newZip));
    QFile newArchive(newPath);
    QVERIFY(newArchive.open(QIODevice::ReadOnly));
    const std::optional<ZipDirectory::Archive> archive = ZipDirectory::read(newArchive, &error);
    QVERIFY2(archive, qPrintable(error));

    // Where each member's data lies in the new package, by its own local header.
    QHash<qint64, QString> dataAt;
    for (const ZipDirectory::Member& m : archive->members) {
        const std::optional<quint64> start = ZipDirectory::dataOffset(newArchive, *archive, m, &error);
        QVERIFY2(start, qPrintable(error));
        dataAt.insert(qint64(*start), QString::fromUtf8(m.name));
    }

    const QList<LocalPiece> pieces = plan.pieces(*archive);
    QStringList copiedNames;
    // Summed for the last check: with four members, at least 4 × 30 = 120 bytes of local headers
    // plus the directory must remain to be fetched.
    qint64 copiedBytes = 0;
    for (const LocalPiece& piece : pieces) {
        // A piece must begin exactly where some member's data begins, so it can never take in a
        // local header.
        QVERIFY2(dataAt.contains(piece.offset), qPrintable(QString::number(piece.offset)));
        copiedNames << dataAt.value(piece.offset);
        QCOMPARE(piece.file, oldPath);
        QCOMPARE(oldZip.mid(piece.fileOffset, piece.length), newZip.mid(piece.offset, piece.length));
        copiedBytes += piece.length;
    }
    // The order of the pieces is not part of what is tested, so both lists are sorted first.
    copiedNames.sort();
    copied.sort();
    QCOMPARE(copiedNames, copied);
    // What is fetched: everything else, local headers and the directory always among it.
    QVERIFY(newZip.size() - copiedBytes >=
            qint64(archive->members.size()) * 30 + qint64(archive->end.directorySize));
}

void TestDeltaPlan::findsEarlierPackagesButNotTheTarget()
{
    QTemporaryDir dir;
    const QString work = dir.path() + u'/';
    for (const QString& path : {QStringLiteral("1.0/100.zip"), QStringLiteral("1.1/110.zip"),
                                QStringLiteral("1.1/notes.txt"), QStringLiteral("1.2/120.zip")}) {
        // The files hold a single "x", so they can be found by path and name alone, not by being
        // valid archives.
        QVERIFY(QDir(work).mkpath(QFileInfo(work + path).path()));
        QVERIFY(ZipMaker::writeBytes(work + path, "x"));
    }
    // A zip directly in the work folder, outside any version folder, must not be listed.
    QVERIFY(ZipMaker::writeBytes(work + QStringLiteral("loose.zip"), "x"));
    const QStringList found = DeltaPlan::earlierPackages(work, work + QStringLiteral("1.2/120.zip"));
    QCOMPARE(found, (QStringList{QDir(work).absoluteFilePath(QStringLiteral("1.0/100.zip")),
                                 QDir(work).absoluteFilePath(QStringLiteral("1.1/110.zip"))}));
}

// A server hands out the end of a file only: the end records must be found in it, and a zip64
// end record that lies before it must be asked for.
void TestDeltaPlan::readsTheEndRecordsFromATailOnly()
{
    const QByteArray zip64 = rawZipOf(kBase, 0, true);
    QString error;
    quint64 needFrom = 0;
    // The tail holds the end record and the locator, not the zip64 record.
    const QByteArray shortTail = zip64.right(22 + 20 + 10);
    // The 52-byte tail reaches just 10 bytes into the zip64 record. The call yields nothing and
    // instead sets needFrom to the record's offset in the whole file, 98 bytes before its end.
    QVERIFY(!ZipDirectory::findEndRecords(shortTail, quint64(zip64.size()), &error, &needFrom));
    QCOMPARE(needFrom, quint64(zip64.size() - 22 - 20 - 56));
    const std::optional<ZipDirectory::EndRecords> end = ZipDirectory::findEndRecords(
        zip64.mid(qsizetype(needFrom)), quint64(zip64.size()), &error, &needFrom);
    QVERIFY2(end, qPrintable(error));
    QCOMPARE(end->entries, quint64(kBase.size()));
    QCOMPARE(end->recordsOffset, quint64(zip64.size() - 22 - 20 - 56));

    // A comment after the end record; a stray signature inside the comment does not fool it.
    QByteArray commented = zipOf(kBase);
    // The comment is 22 bytes long, as long as an end record, so its false signature sits exactly
    // where a record without a comment would start.
    const QByteArray comment = "PK\x05\x06 not an end record";
    // The last two bytes of the end record hold the comment's length, low byte first; 22 fits in
    // the low byte and the high byte stays zero.
    commented[commented.size() - 2] = char(comment.size());
    commented += comment;
    const std::optional<ZipDirectory::EndRecords> plain =
        ZipDirectory::findEndRecords(commented.right(4000), quint64(commented.size()), &error);
    QVERIFY2(plain, qPrintable(error));
    QCOMPARE(plain->entries, quint64(kBase.size()));
    // Offsets count from the start of the file, not of the tail, which is why the full size is
    // passed along.
    QCOMPARE(plain->recordsOffset, quint64(commented.size() - comment.size() - 22));
}

TQCN_TEST_GUILESS_MAIN(TestDeltaPlan)
#include "tst_delta_plan.moc"
