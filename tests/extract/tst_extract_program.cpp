// Runs the real tqcn-extract on archives made for each case and looks at what it left on disk.
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

// Absolute from the start: some cases change the working folder, and on Windows a path without a
// drive is taken on the working folder's drive.
const QString kExtractor = QFileInfo(QStringLiteral(TQCN_EXTRACT_PATH)).absoluteFilePath();

// Outcome of one extractor run. Every test that uses it reads both fields: the exit code tells
// success from failure, and the error text tells whether the right member was blamed.
struct Run
{
    // Stays -1 when the program could not start, crashed or ran out of time. The tests ask for 0,
    // for 1 or for more than 0, so -1 fails all of them and a crash can't pass for an orderly
    // refusal.
    int exitCode = -1;
    QString errors;
};

// Runs the extractor to its end and gathers its exit code and error text. The child works in the
// test's current folder, so a relative destination such as "dest" means the same place for both.
Run runExtractor(const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(QDir::currentPath());
    process.setProgram(kExtractor);
    process.setArguments(arguments);
    // With the null device as input, a program that tried to ask something would read end of file
    // at once instead of waiting for an answer until the time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    Run run;
    // waitForFinished() returns false both on a failed start and after 120 seconds. The exit
    // status is looked at after that, since a crashed process also counts as finished and its exit
    // code means nothing.
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit) {
        run.errors = QStringLiteral("did not finish normally: ") + process.errorString();
        return run;
    }
    run.exitCode = process.exitCode();
    // The messages are compared with Chinese text further down, so the bytes are decoded as UTF-8
    // and not in the system's local encoding.
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Arguments for unpacking a whole archive. The switches have to stand in exactly this order:
// refusesBadCommandLines() expects a usage message when they are swapped.
QStringList extractAll(const QString& archive, const QString& destination)
{
    return {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), archive, destination};
}

// Same command with one member named between archive and destination, so six arguments instead of
// five. The member is given by its decoded name, not by the bytes stored in the zip.
QStringList extractOne(const QString& archive, const QString& member, const QString& destination)
{
    return {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), archive, member, destination};
}

// Every entry under root, relative, sorted; folders end in '/', symlinks in '@'. Hidden names
// (temporary files) included.
QStringList tree(const QString& root)
{
    QStringList entries;
    // Without the FollowSymlinks flag the iterator lists a link to a folder but does not enter it,
    // so what lies behind the link stays out of the result. A root that does not exist gives an
    // empty list.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // Cut textually: root may be relative, and the paths too long to make absolute.
    const QString base = root.endsWith(u'/') ? root : root + u'/';
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // For root "dest" the base is "dest/", 5 characters, so "dest/lib/a.jar" becomes
        // "lib/a.jar". The link test has to come before the folder test, because isDir() is also
        // true for a link that leads to a folder.
        QString name = info.filePath().mid(base.size());
        if (info.isSymLink())
            name += u'@';
        else if (info.isDir())
            name += u'/';
        entries << name;
    }
    // Plain code unit order: capitals come before small letters, and a folder before what is in
    // it. Expected lists in the tests are written in this order, as in "X", "after.txt", "ok.txt".
    entries.sort();
    return entries;
}

// Returns a marker text for a file that can't be opened, so that a comparison with an empty
// QByteArray passes for an existing empty file and fails for a missing one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& content)
{
    // The result of mkpath() needs no check of its own: if the folder could not be made, opening
    // the file in it fails and the function returns false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The general purpose flags of the first local header, and the name stored in it.
quint16 firstEntryFlags(const QByteArray& zip)
{
    // Little endian, at offsets 6 and 7 of the header that starts the archive. The casts to quint8
    // keep a byte of 0x80 or more from being sign-extended. Bytes 00 08 give 0x0800, which is bit
    // 11. The caller must pass at least a whole header, as nothing here checks the size.
    return static_cast<quint8>(zip[6]) | static_cast<quint16>(static_cast<quint8>(zip[7]) << 8);
}

QByteArray firstEntryStoredName(const QByteArray& zip)
{
    // The name's length is a little endian number at offsets 26 and 27, and the name itself
    // follows the 30 fixed bytes of the local header. This works for the entry at offset 0, so a
    // test has to add the member it wants to inspect first.
    const int length = static_cast<quint8>(zip[26]) | (static_cast<quint8>(zip[27]) << 8);
    return zip.mid(30, length);
}

// Bit 11 of the general purpose flags says that the entry's name is UTF-8. When it is clear, a
// reader has to work out the encoding from the bytes.
constexpr quint16 kUtf8NameFlag = 1 << 11;

using RawMembers = QList<ZipMaker::RawMember>;

// A stored member whose headers declare `declared` bytes (and `data` is all it holds).
ZipMaker::RawMember declaring(const QByteArray& name, const QByteArray& data, quint64 declared)
{
    ZipMaker::RawMember m = ZipMaker::rawMember(name, data);
    // Both headers get the same false size, so comparing one with the other finds nothing wrong,
    // and the lie shows up against the data alone.
    m.localSize = m.centralSize = declared;
    return m;
}

// "a/a/.../a/" such that prefix + the longest of `names` is `length` bytes or one less.
QString deepPrefix(const QStringList& names, int length)
{
    // Sizes are counted in UTF-8 bytes, as the system's path limit is in bytes, not characters.
    // With length 4085 and "deep.txt" (8 bytes) as the longest name, (4085 - 8) / 2 is 2038, which
    // makes a prefix of 4076 bytes and a longest path of 4084.
    qsizetype longest = 0;
    for (const QString& name : names)
        longest = std::max(longest, name.toUtf8().size());
    return QStringLiteral("a/").repeated((length - longest) / 2);
}

// Paths near the system's limit only fit relative to a nearby working directory.
class CurrentDirectory
{
public:
    // Changes the current folder of the whole process and remembers the old one for the
    // destructor.
    explicit CurrentDirectory(const QString& path) : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(path);
    }
    // A failing QVERIFY or QCOMPARE returns from the test at once, and the old folder is restored
    // even then. An instance declared after the QTemporaryDir is destroyed before it, so the
    // process has left the folder by the time that is removed.
    ~CurrentDirectory() { QDir::setCurrent(m_previous); }
    // Not copyable: the copy's destructor would change the folder back while the first object
    // still relies on it.
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    QString m_previous;
};

// The folders "a/", "a/a/", ... that `prefix` makes.
QStringList folderChain(const QString& prefix)
{
    // Cuts the prefix after each slash in turn: "a/a/" gives "a/" and "a/a/". Each entry is the
    // start of the next one, so the list is already in the order tree() returns. An empty prefix
    // gives an empty list.
    QStringList chain;
    for (qsizetype end = prefix.indexOf(u'/'); end >= 0; end = prefix.indexOf(u'/', end + 1))
        chain << prefix.left(end + 1);
    return chain;
}

} // namespace

// Lets QTest keep the list in a data column and QFETCH take it out again. It has to stand outside
// the anonymous namespace, as it specializes a Qt template, and before the first use of the
// column.
Q_DECLARE_METATYPE(RawMembers)

class TestExtractProgram : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: a slot ending in _data fills a table, and the slot
    // without the ending then runs once for each row. Renaming one of the pair cuts the tie, and
    // the test then finds no data to fetch.
    void extractsEveryMember_data();
    void extractsEveryMember();
    void replacesExistingFiles();
    void extractsOneRootMember_data();
    void extractsOneRootMember();
    void missingMemberFails();
    void decodesMemberNames_data();
    void decodesMemberNames();
    void installedPermissions_data();
    void installedPermissions();
    void refusesHostileMembers_data();
    void refusesHostileMembers();
    void followsPlayersFolderLinks();
    void replacesSymlinkItselfNotItsTarget();
    void damagedArchiveLeavesNoHalfWrittenFile_data();
    void damagedArchiveLeavesNoHalfWrittenFile();
    void landsExactlyWhatTheArchiveHolds_data();
    void landsExactlyWhatTheArchiveHolds();
    void refusesBadCommandLines_data();
    void refusesBadCommandLines();
};

// Varies the spelling of the two paths while the archive's content stays the same.
void TestExtractProgram::extractsEveryMember_data()
{
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<QString>("destinationName");
    QTest::addColumn<bool>("trailingSeparator");

    QTest::newRow("plain") << "package.zip"
                           << "install" << false;
    QTest::newRow("trailing separator") << "package.zip"
                                        << "install" << true;
    // Paths with blanks show whether each one reaches the program as a single argument.
    QTest::newRow("blanks in paths") << "my packages/tq cn 1.0.zip"
                                     << "Program Files/Terra Quill" << false;
    QTest::newRow("blanks, trailing separator") << "my packages/tq cn.zip"
                                                << "Terra Quill/tq cn" << true;
    // No row creates its destination beforehand. Here three levels are missing at once, so making
    // the last one alone would not do.
    QTest::newRow("missing folders created") << "package.zip"
                                             << "not/yet/there" << false;
}

void TestExtractProgram::extractsEveryMember()
{
    QFETCH(QString, archiveName);
    QFETCH(QString, destinationName);
    QFETCH(bool, trailingSeparator);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(archiveName);
    QVERIFY(QDir().mkpath(QFileInfo(archive).absolutePath()));
    const QByteArray big = ZipMaker::textLikeBytes(3 << 20);
    QString error;
    // The archive has no folder member for "lib/fonts/" or "lib/fonts/zh/", so these have to be
    // made from the font's path. "empty/" is the reverse: no file needs it, and it appears on disk
    // just because of its own member.
    QVERIFY2(ZipMaker()
                 .addFolder(QStringLiteral("lib/"))
                 .addFile(QStringLiteral("lib/TQCore.jar"), big)
                 .addFile(QStringLiteral("lib/fonts/zh/wqy.ttf"), "font")
                 .addFolder(QStringLiteral("empty/"))
                 .addFile(QStringLiteral("readme.txt"), "read me\n")
                 .addFile(QStringLiteral("a b/c d.txt"), "blanks")
                 .addFile(QStringLiteral("zero.txt"), QByteArray())
                 .write(archive, &error),
             qPrintable(error));

    const QString destination = dir.filePath(destinationName);
    // The trailing slash goes into the argument alone. The checks below use the plain path, so
    // both spellings must lead to the same folder.
    const Run run = runExtractor(extractAll(archive, trailingSeparator ? destination + u'/' : destination));

    // Success has to be silent too: a warning with exit code 0 would fail here. The errors are
    // compared before the exit code, so a failure shows the program's own message first.
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(tree(destination),
             QStringList({"a b/", "a b/c d.txt", "empty/", "lib/", "lib/TQCore.jar", "lib/fonts/",
                          "lib/fonts/zh/", "lib/fonts/zh/wqy.ttf", "readme.txt", "zero.txt"}));
    QVERIFY(readFile(destination + QStringLiteral("/lib/TQCore.jar")) == big);
    QCOMPARE(readFile(destination + QStringLiteral("/lib/fonts/zh/wqy.ttf")), QByteArray("font"));
    QCOMPARE(readFile(destination + QStringLiteral("/a b/c d.txt")), QByteArray("blanks"));
    QCOMPARE(readFile(destination + QStringLiteral("/zero.txt")), QByteArray());
}

// Installs over an older copy: files in the archive must be replaced, files it does not know must
// stay.
void TestExtractProgram::replacesExistingFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("package.zip"));
    QVERIFY(ZipMaker()
                .addFile(QStringLiteral("lib/TQCore.jar"), "new core")
                .addFile(QStringLiteral("readme.txt"), "new readme")
                .write(archive));
    const QString install = dir.filePath(QStringLiteral("install"));
    // The old content is longer on purpose: writing over it in place without cutting the file
    // would leave a tail of old bytes after "new core".
    QVERIFY(writeFile(install + QStringLiteral("/lib/TQCore.jar"), "old core, longer than the new one"));
    QVERIFY(writeFile(install + QStringLiteral("/readme.txt"), "old readme"));
    // The owner may read this file but not write it, so opening it for writing would fail for an
    // ordinary user. It has to be replaced all the same.
    QVERIFY(QFile::setPermissions(install + QStringLiteral("/readme.txt"), QFileDevice::ReadOwner));
    // Not in the archive, so both its content and its presence are checked after the run.
    QVERIFY(writeFile(install + QStringLiteral("/terraquill.exe"), "launcher"));

    const Run run = runExtractor(extractAll(archive, install));

    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(install + QStringLiteral("/lib/TQCore.jar")), QByteArray("new core"));
    QCOMPARE(readFile(install + QStringLiteral("/readme.txt")), QByteArray("new readme"));
    QCOMPARE(readFile(install + QStringLiteral("/terraquill.exe")), QByteArray("launcher"));
    QCOMPARE(tree(install), QStringList({"lib/", "lib/TQCore.jar", "readme.txt", "terraquill.exe"}));
}

void TestExtractProgram::extractsOneRootMember_data()
{
    QTest::addColumn<bool>("trailingSeparator");
    QTest::addColumn<bool>("replacesOld");

    QTest::newRow("into tqcn/") << true << false;
    QTest::newRow("into tqcn") << false << false;
    QTest::newRow("over an old copy") << true << true;
}

// Takes one member from the root of a jar into a folder that already holds another file, and
// checks that nothing else arrives, neither there nor in the folders around it.
void TestExtractProgram::extractsOneRootMember()
{
    QFETCH(bool, trailingSeparator);
    QFETCH(bool, replacesOld);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString install = dir.filePath(QStringLiteral("Terra Quill"));
    const QString jar = install + QStringLiteral("/lib/TQCore.jar");
    QVERIFY(QDir().mkpath(install + QStringLiteral("/lib")));
    const QByteArray properties =
        "org.kestova.terraquill.version=1.20.4\norg.kestova.terraquill.build=20240101\n";
    // The nested member ends in the wanted name and comes first, so a match on the last part of
    // the path would deliver the wrong text. The "../escaped.txt" member would count as an error
    // in a full extraction, but this run must stay silent, as it was not asked for.
    QVERIFY(ZipMaker()
                .addFile(QStringLiteral("META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\n")
                .addFile(QStringLiteral("org/kestova/terraquill/Main.class"), "class")
                .addFile(QStringLiteral("org/org.kestova.terraquill.properties"), "nested, not the root one")
                .addFile(QStringLiteral("org.kestova.terraquill.properties"), properties)
                .addRawFile("../escaped.txt", "a hostile neighbour, not asked for")
                .addFile(QStringLiteral("zzz.txt"), "after")
                .write(jar));
    const QString working = install + QStringLiteral("/tqcn");
    // This file makes the working folder exist before the run, and it has to come through
    // unchanged.
    QVERIFY(writeFile(working + QStringLiteral("/tq.ini"), "[terraquill]\n"));
    if (replacesOld)
        QVERIFY(writeFile(working + QStringLiteral("/org.kestova.terraquill.properties"), "stale"));

    const Run run = runExtractor(extractOne(jar, QStringLiteral("org.kestova.terraquill.properties"),
                                            trailingSeparator ? working + u'/' : working));

    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(tree(working), QStringList({"org.kestova.terraquill.properties", "tq.ini"}));
    QCOMPARE(readFile(working + QStringLiteral("/org.kestova.terraquill.properties")), properties);
    QCOMPARE(readFile(working + QStringLiteral("/tq.ini")), QByteArray("[terraquill]\n"));
    // The whole install folder is listed because "../escaped.txt", taken from tqcn/, would land
    // right here, outside the first tree() check.
    QCOMPARE(tree(install), QStringList({"lib/", "lib/TQCore.jar", "tqcn/",
                                         "tqcn/org.kestova.terraquill.properties", "tqcn/tq.ini"}));
}

// Asking for a member that is not there must be an error that names it, not a quiet success with
// nothing written.
void TestExtractProgram::missingMemberFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString jar = dir.filePath(QStringLiteral("TQCore.jar"));
    // The jar holds the name one folder down and not at its root, so a loose match would find it
    // and make the test fail.
    QVERIFY(ZipMaker()
                .addFile(QStringLiteral("org/org.kestova.terraquill.properties"), "nested only")
                .write(jar));
    const QString working = dir.filePath(QStringLiteral("tqcn"));
    QVERIFY(QDir().mkpath(working));

    const Run run =
        runExtractor(extractOne(jar, QStringLiteral("org.kestova.terraquill.properties"), working));

    // Greater than 0, not merely different from 0, because runExtractor() reports -1 for a program
    // that crashed or hung.
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.errors.contains(QStringLiteral("org.kestova.terraquill.properties")),
             qPrintable(run.errors));
    QCOMPARE(tree(working), QStringList());
}

// The rows set how a name is stored against how it must appear on disk. When unflagged bytes are
// valid both as UTF-8 and as GBK, UTF-8 is expected to win.
void TestExtractProgram::decodesMemberNames_data()
{
    QTest::addColumn<QByteArray>("stored");    // the name's bytes in the archive
    QTest::addColumn<bool>("utf8Flag");        // whether the zip UTF-8 flag is set
    QTest::addColumn<QString>("expectedName"); // empty: the member is refused
    QTest::addColumn<bool>("asMember");
    QTest::addColumn<QString>("message");

    const QString chinese = QStringLiteral("汉化说明（简体中文）.txt");
    // UTF-8 "说明" is also valid GBK (it reads as "璇存槑"), as the bytes of many short names are.
    const QString both = QStringLiteral("lang/说明.txt");
    // Checks the premise of the rows below: the two texts really share the same bytes, one read as
    // GBK and the other as UTF-8. If the conversion gave something else, those rows would no
    // longer test an ambiguous name.
    QCOMPARE(ZipMaker::toGbk(QStringLiteral("璇存槑")), QStringLiteral("说明").toUtf8());
    QTest::newRow("UTF-8 flag") << chinese.toUtf8() << true << chinese << false << QString();
    QTest::newRow("GBK without flag") << ZipMaker::toGbk(chinese) << false << chinese << false << QString();
    QTest::newRow("GBK without flag, named member")
        << ZipMaker::toGbk(chinese) << false << chinese << true << QString();
    QTest::newRow("UTF-8 without flag, valid GBK too")
        << both.toUtf8() << false << both << false << QString();
    QTest::newRow("UTF-8 without flag, named member") << both.toUtf8() << false << both << true << QString();
    // 0x81 0x20 is no GBK character and no UTF-8 either.
    QTest::newRow("neither UTF-8 nor GBK") << QByteArray("bad\x81 name.txt") << false << QString() << false
                                           << QStringLiteral("bad\\x81 name.txt");
}

void TestExtractProgram::decodesMemberNames()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, utf8Flag);
    QFETCH(QString, expectedName);
    QFETCH(bool, asMember);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("names.zip"));
    ZipMaker maker;
    // The two calls differ in how the name gets into the archive: as text, or as the given bytes.
    // The checks on the finished zip below confirm that the flag and the bytes came out as the row
    // says.
    if (utf8Flag)
        maker.addFile(QString::fromUtf8(stored), "named");
    else
        maker.addRawFile(stored, "named");
    // The neighbour is added second, because the header helpers look at the first entry. It also
    // shows whether extraction goes on after a refused name.
    QVERIFY(maker.addFile(QStringLiteral("other.txt"), "other").write(archive));

    // The archive really stores what the case claims.
    const QByteArray zip = readFile(archive);
    QCOMPARE(firstEntryStoredName(zip), stored);
    QCOMPARE(bool(firstEntryFlags(zip) & kUtf8NameFlag), utf8Flag);

    const QString destination = dir.filePath(QStringLiteral("out"));
    const Run run = runExtractor(asMember ? extractOne(archive, expectedName, destination)
                                          : extractAll(archive, destination));

    // A refused name gives exit code 1, and the message shows the unreadable byte in escaped form.
    // The other member must still land, and no file under a guessed name may appear.
    if (expectedName.isEmpty()) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(message), qPrintable(run.errors));
        QCOMPARE(tree(destination), QStringList({"other.txt"}));
        return;
    }
    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(destination + u'/' + expectedName), QByteArray("named"));
    // Builds the tree this row should leave. For "lang/说明.txt" section() returns "lang", so
    // "lang/" is added; one folder level is all it covers. "other.txt" belongs in it when the
    // whole archive was asked for, not when one member was named.
    QStringList expectedTree{expectedName};
    if (expectedName.contains(u'/'))
        expectedTree << expectedName.section(u'/', 0, 0) + u'/';
    if (!asMember)
        expectedTree << QStringLiteral("other.txt");
    expectedTree.sort();
    QCOMPARE(tree(destination), expectedTree);
}

// For a new file the archive's mode counts through its execute bits alone: 0755 and 0100 both
// become 0755, while 0000 and 0600 become 0644. A replaced file keeps the mode it had on disk, and
// a new folder gets 0755 whatever was recorded.
void TestExtractProgram::installedPermissions_data()
{
    QTest::addColumn<bool>("folder");       // the member is a folder "f/" with a file f/in.txt after it
    QTest::addColumn<int>("memberMode");    // the permission bits the archive records
    QTest::addColumn<int>("installedMode"); // of a file already there, or -1
    QTest::addColumn<int>("expectedMode");  // before the umask for new files and folders

    QTest::newRow("new file, recorded 0000") << false << 0000 << -1 << 0644;
    QTest::newRow("new file, recorded 0600") << false << 0600 << -1 << 0644;
    QTest::newRow("new file, recorded 0755") << false << 0755 << -1 << 0755;
    QTest::newRow("new file, recorded 0100") << false << 0100 << -1 << 0755;
    QTest::newRow("replaced 0755 file, recorded 0644") << false << 0644 << 0755 << 0755;
    QTest::newRow("replaced 0600 file, recorded 0644") << false << 0644 << 0600 << 0600;
    QTest::newRow("replaced 0644 file, recorded 0000") << false << 0000 << 0644 << 0644;
    // A folder without write permission would stop its own file f/in.txt from being created, so
    // applying the recorded 0500 or 0000 would break the extraction and not just the mode.
    QTest::newRow("new folder, recorded 0500") << true << 0500 << -1 << 0755;
    QTest::newRow("new folder, recorded 0000") << true << 0000 << -1 << 0755;
}

void TestExtractProgram::installedPermissions()
{
#ifdef Q_OS_WIN
    QSKIP("Windows files have no permission bits");
#else
    QFETCH(bool, folder);
    QFETCH(int, memberMode);
    QFETCH(int, installedMode);
    QFETCH(int, expectedMode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("modes.zip"));
    ZipMaker maker;
    if (folder)
        maker.addFolder(QStringLiteral("f/"), memberMode).addFile(QStringLiteral("f/in.txt"), "in");
    else
        maker.addFile(QStringLiteral("f"), "new", memberMode);
    QVERIFY(maker.write(archive));
    const QString destination = dir.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));
    // chmod() and stat() take bytes, so the path is turned into the encoding Qt itself uses for
    // file names.
    const QByteArray target = QFile::encodeName(destination + QStringLiteral("/f"));
    if (installedMode >= 0) {
        QVERIFY(writeFile(destination + QStringLiteral("/f"), "old"));
        // An explicit chmod() is not reduced by the umask, so the old file has exactly the row's
        // mode when the extractor meets it.
        QCOMPARE(::chmod(target.constData(), installedMode), 0);
    }

    const Run run = runExtractor(extractAll(archive, destination));

    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    // The umask can't be read without being set, so it is set to 0 and put back at once. The
    // extractor inherited the same mask from this process, which is why it can be used to work out
    // the expected mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status;
    QCOMPARE(::stat(target.constData(), &status), 0);
    const int owner = folder ? 0700 : 0600;
    // A replaced file must have its old mode exactly, with no mask applied. A new one loses the
    // masked bits but keeps its owner's access: with umask 027 a file of 0755 ends as 0750, and
    // with umask 0777 a file of 0644 still gets 0600.
    const int expected = installedMode >= 0 ? expectedMode : ((expectedMode & ~mask) | owner);
    // The mask 07777 drops the file type from st_mode but keeps the set-user-ID, set-group-ID and
    // sticky bits, so an unexpected one of these would fail the comparison as well.
    QCOMPARE(int(status.st_mode & 07777), expected);
    QCOMPARE(readFile(destination + (folder ? QStringLiteral("/f/in.txt") : QStringLiteral("/f"))),
             folder ? QByteArray("in") : QByteArray("new"));
#endif
}

// Names and links that would lead out of the destination on at least one system. They must be
// refused on every platform the test runs on, drive letters and backslashes included.
void TestExtractProgram::refusesHostileMembers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("hostileName");

    QTest::newRow("../") << "file" << QByteArray("../outside/evil.txt");
    QTest::newRow("a/../../") << "file" << QByteArray("a/../../outside/evil.txt");
    // The name is left empty because the absolute path depends on the temporary folder, which does
    // not exist until the test itself runs.
    QTest::newRow("absolute") << "absolute" << QByteArray();
    QTest::newRow("drive letter") << "file" << QByteArray("C:/outside/evil.txt");
    QTest::newRow("drive relative") << "file" << QByteArray("C:evil.txt");
    QTest::newRow("backslash dotdot") << "file" << QByteArray("a\\..\\..\\outside\\evil.txt");
    QTest::newRow("UNC") << "file" << QByteArray("\\\\server\\share\\evil.txt");
    // On Windows a colon after a file name addresses an alternate data stream of that file, so
    // this would write to something other than a plain file of that name.
    QTest::newRow("colon") << "file" << QByteArray("evil.txt:stream");
    QTest::newRow("symlink out") << "symlink" << QByteArray("link");
    QTest::newRow("symlink, then a file through it") << "symlink+file" << QByteArray("link");
}

void TestExtractProgram::refusesHostileMembers()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, hostileName);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    // QFETCH made a local copy, so the name can be filled in here. It points into this run's own
    // "outside" folder, where a wrongly written file would be seen.
    if (kind == QLatin1String("absolute"))
        hostileName = QFile::encodeName(outside + QStringLiteral("/evil.txt"));

    ZipMaker maker;
    // One good member stands before the hostile one and one after it, to show that the refusal
    // skips a single member and does not end the run.
    maker.addFile(QStringLiteral("good.txt"), "good");
    if (kind == QLatin1String("symlink") || kind == QLatin1String("symlink+file"))
        maker.addSymlink(QString::fromUtf8(hostileName), outside);
    else
        maker.addRawFile(hostileName, "evil");
    if (kind == QLatin1String("symlink+file"))
        maker.addFile(QStringLiteral("link/evil.txt"), "evil");
    maker.addFile(QStringLiteral("last.txt"), "last");
    const QString archive = dir.filePath(QStringLiteral("hostile.zip"));
    QVERIFY(maker.write(archive));
    const QString destination = dir.filePath(QStringLiteral("dest"));

    const Run run = runExtractor(extractAll(archive, destination));

    QVERIFY2(run.exitCode > 0, qPrintable(run.errors));
    // Named in the message as decoded, where libarchive may already show '\\' as '/'.
    QVERIFY2(QString(run.errors)
                 .replace(u'\\', u'/')
                 .contains(QString::fromUtf8(hostileName).replace(u'\\', u'/')),
             qPrintable(run.errors));
    // Nothing may have arrived in the folder the hostile paths aim at.
    QCOMPARE(tree(outside), QStringList());
    // Looks at the level above the destination too, so a file or a temporary name dropped beside
    // "dest" is caught as well.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList({"dest", "hostile.zip", "outside"}));
    // The refused member is skipped; the others are still extracted, and nothing else appears.
    QCOMPARE(readFile(destination + QStringLiteral("/good.txt")), QByteArray("good"));
    QCOMPARE(readFile(destination + QStringLiteral("/last.txt")), QByteArray("last"));
    // As the link itself was refused, "link/evil.txt" is an ordinary path and lands in a real
    // folder inside the destination. Had the link been made, tree() would show "link@" and the
    // file would be in "outside".
    const QStringList expected = kind == QLatin1String("symlink+file")
                                     ? QStringList({"good.txt", "last.txt", "link/", "link/evil.txt"})
                                     : QStringList({"good.txt", "last.txt"});
    QCOMPARE(tree(destination), expected);
}

// Draws the line between two kinds of link: one that was on disk before the run is followed, while
// one that comes out of the archive is not created.
void TestExtractProgram::followsPlayersFolderLinks()
{
    // The player moved lib/ to another disk and left a link; the archive's own link is still refused.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString otherDisk = dir.filePath(QStringLiteral("other-disk/lib"));
    const QString destination = dir.filePath(QStringLiteral("dest"));
    QVERIFY(writeFile(otherDisk + QStringLiteral("/TQCore.jar"), "old core"));
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(makeFolderLink(otherDisk, destination + QStringLiteral("/lib")));
    const QString archive = dir.filePath(QStringLiteral("package.zip"));
    // The archive's link is placed inside the linked folder, so the program has to accept the path
    // that leads to it and still refuse the member itself.
    QVERIFY(ZipMaker()
                .addFile(QStringLiteral("lib/TQCore.jar"), "new core")
                .addFile(QStringLiteral("lib/fonts/zh.ttf"), "font")
                .addSymlink(QStringLiteral("lib/out"), dir.path())
                .addFile(QStringLiteral("good.txt"), "good")
                .write(archive));

    const Run run = runExtractor(extractAll(archive, destination));

    // The code is 1 because of the refused link alone. The message check below makes sure that
    // writing through the player's link was not reported as a problem.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.contains(QStringLiteral("lib/out")) && !run.errors.contains(QStringLiteral("TQCore")),
             qPrintable(run.errors));
    // The link must still be there and lead to the same folder; replacing it with a real lib/
    // would split the installation over two places.
    QVERIFY(linkLeadsTo(destination + QStringLiteral("/lib"), otherDisk));
#ifndef Q_OS_WIN // QFileInfo does not take Wine's host links for links
    QCOMPARE(tree(destination), QStringList({"good.txt", "lib@"}));
#endif
    // The new files have to arrive behind the link. The listing also shows that no "out" link and
    // no temporary file was left there.
    QCOMPARE(tree(otherDisk), QStringList({"TQCore.jar", "fonts/", "fonts/zh.ttf"}));
    QCOMPARE(readFile(otherDisk + QStringLiteral("/TQCore.jar")), QByteArray("new core"));
    QCOMPARE(readFile(otherDisk + QStringLiteral("/fonts/zh.ttf")), QByteArray("font"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"dest", "other-disk", "package.zip"}));
}

// A link in the place of a file is handled unlike a link in the place of a folder: the link is
// replaced, and the file it pointed to stays as it was.
void TestExtractProgram::replacesSymlinkItselfNotItsTarget()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString precious = dir.filePath(QStringLiteral("outside/precious.txt"));
    QVERIFY(writeFile(precious, "precious"));
    const QString destination = dir.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(QFile::link(precious, destination + QStringLiteral("/readme.txt")));
    const QString archive = dir.filePath(QStringLiteral("package.zip"));
    QVERIFY(ZipMaker().addFile(QStringLiteral("readme.txt"), "new readme").write(archive));

    const Run run = runExtractor(extractAll(archive, destination));

    QCOMPARE(run.errors, QString());
    QCOMPARE(run.exitCode, 0);
    // Opening readme.txt for writing would have followed the link and overwritten this file.
    QCOMPARE(readFile(precious), QByteArray("precious"));
    // tree() marks links with '@', so the bare name shows that a regular file has taken the link's
    // place.
    QCOMPARE(tree(destination), QStringList({"readme.txt"}));
    QCOMPARE(readFile(destination + QStringLiteral("/readme.txt")), QByteArray("new readme"));
}

void TestExtractProgram::damagedArchiveLeavesNoHalfWrittenFile_data()
{
    QTest::addColumn<QString>("damage");
    // Whether first.txt should hold its new content afterwards. It is true where the damage lies
    // behind that member, and false where not even the first member can be read.
    QTest::addColumn<bool>("firstWritten");

    // A flipped byte in deflated data breaks the inflater; in stored data only the checksum at the
    // member's end shows it, after every byte has been written out.
    QTest::newRow("corrupt deflated data") << "corrupt deflate" << true;
    QTest::newRow("corrupt stored data") << "corrupt store" << true;
    QTest::newRow("truncated") << "truncate" << true;
    QTest::newRow("encrypted") << "encrypt" << false;
    QTest::newRow("not a zip") << "text" << false;
    QTest::newRow("empty file") << "empty" << false;
    QTest::newRow("missing archive") << "missing" << false;
}

// Installs a damaged archive over three old files and checks that each of them is either wholly
// new or wholly old afterwards.
void TestExtractProgram::damagedArchiveLeavesNoHalfWrittenFile()
{
    QFETCH(QString, damage);
    QFETCH(bool, firstWritten);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("package.zip"));
    // big.bin spans several read blocks, so a direct write would leave part of it on disk.
    const QByteArray big = ZipMaker::textLikeBytes(6 << 20, 7);
    // The kind of damage decides the compression, because the two corrupt rows need the same
    // flipped bytes to be noticed at different moments.
    ZipMaker maker(damage == QLatin1String("corrupt store") ? ZipMaker::Compression::Store
                                                            : ZipMaker::Compression::Deflate);
    if (damage == QLatin1String("encrypt"))
        maker.setPassphrase("secret");
    QVERIFY(maker.addFile(QStringLiteral("first.txt"), "new first")
                .addFile(QStringLiteral("lib/big.bin"), big)
                .addFile(QStringLiteral("last.txt"), "new last")
                .write(archive));

    // The middle of big.bin's data: between its local header and the next one (the words in the
    // data have no '/' or '.').
    QByteArray zip = readFile(archive);
    // indexOf() finds the first occurrence of each name, which is the one in its local header, as
    // the central directory comes after all members. Halfway between the two is well inside the
    // data of big.bin.
    const qsizetype middle = (zip.indexOf("lib/big.bin") + zip.indexOf("last.txt")) / 2;
    // Guards the set-up: a name that was not found or data that shrank too far would put the
    // damage in the wrong place, and the test would then pass or fail for the wrong reason.
    QVERIFY(middle > 500'000);
    if (damage.startsWith(QLatin1String("corrupt"))) {
        // XOR with a value that is not zero changes each of the 16 bytes for certain, whatever it
        // was before.
        for (qsizetype i = middle; i < middle + 16; ++i)
            zip[i] = static_cast<char>(zip[i] ^ 0x5a);
    } else if (damage == QLatin1String("truncate")) {
        // This cuts off the end of the archive as well, and the central directory with it.
        // first.txt must be extracted even so, which means the members have to be readable from
        // their local headers.
        zip.truncate(middle);
    } else if (damage == QLatin1String("text")) {
        zip = "[terraquill]\ntq_cn_ver=1.0\n";
    } else if (damage == QLatin1String("empty")) {
        zip.clear();
    }
    if (damage == QLatin1String("missing"))
        QVERIFY(QFile::remove(archive));
    else
        QVERIFY(writeFile(archive, zip));

    const QString install = dir.filePath(QStringLiteral("install"));
    // All three members already have an old version on disk, so a file that was opened too early
    // or removed before its replacement was complete would show.
    QVERIFY(writeFile(install + QStringLiteral("/first.txt"), "old first"));
    QVERIFY(writeFile(install + QStringLiteral("/lib/big.bin"), "old big"));
    QVERIFY(writeFile(install + QStringLiteral("/last.txt"), "old last"));

    const Run run = runExtractor(extractAll(archive, install));

    QVERIFY2(run.exitCode > 0, qPrintable(run.errors));
    QVERIFY(!run.errors.isEmpty());
    QCOMPARE(readFile(install + QStringLiteral("/first.txt")),
             firstWritten ? QByteArray("new first") : "old first");
    // The old file must be whole, not cut or half replaced. In the stored case the fault is found
    // after the last byte, so the new content can't take the old one's place before the member has
    // been checked to its end.
    QCOMPARE(readFile(install + QStringLiteral("/lib/big.bin")), QByteArray("old big"));
    // Extraction stops at the damaged member, so the one after it stays old in each row. This
    // differs from refused names, where the members that follow are still extracted.
    QCOMPARE(readFile(install + QStringLiteral("/last.txt")), QByteArray("old last"));
    // The listing includes hidden files, so a temporary file left behind by the failed member
    // would appear here.
    QCOMPARE(tree(install), QStringList({"first.txt", "last.txt", "lib/", "lib/big.bin"}));
}

// Each row pairs a list of raw members with the exact tree, contents, exit code and message that
// must come out of it. The members' headers may contradict their data or each other.
void TestExtractProgram::landsExactlyWhatTheArchiveHolds_data()
{
    // Each archive starts with ok.txt, which must land whatever follows. Hand-made zips: no zip
    // writer makes these headers.
    QTest::addColumn<RawMembers>("members");
    // Handed to ZipMaker::assemble(). The streamed row sets it to false, the others to true.
    QTest::addColumn<bool>("centralDirectory");
    QTest::addColumn<bool>("deep");        // every name below a/a/.../a/, up to a 4090-byte path
    QTest::addColumn<QString>("existing"); // a file already installed, holding "old"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expectedTree");
    // The text is split at its first '=', so a path in this column must not contain one, while the
    // content may.
    QTest::addColumn<QStringList>("contents"); // "path=bytes" for each file in the tree
    QTest::addColumn<QString>("message");

    const ZipMaker::RawMember ok = ZipMaker::rawMember("ok.txt", "ok");
    const QStringList onlyOk{"ok.txt"};
    const QStringList okContent{"ok.txt=ok"};
    const quint64 mib = 1 << 20;

    // The checksum of 1 MiB of zeros is right, so only the sizes tell what is missing.
    ZipMaker::RawMember noBody = declaring("zeros.bin", QByteArray(), mib);
    // A wrong checksum would get the member refused for another reason, and the row would no
    // longer show that the missing bytes themselves are noticed.
    noBody.crc = ZipMaker::crc32(QByteArray(mib, '\0'));
    QTest::newRow("1: no data, 1 MiB declared")
        << RawMembers{ok, noBody} << true << false << QString() << 1 << onlyOk << okContent
        << QStringLiteral("实际数据只有 0 字节");
    // The 5 bytes follow the header, but the header says none of them belong to the member.
    ZipMaker::RawMember five = declaring("five.bin", "12345", 256 * mib);
    five.compressedSize = 0;
    QTest::newRow("1: 5 bytes, compressed size 0, 256 MiB declared")
        << RawMembers{ok, five} << true << false << QString() << 1 << onlyOk << okContent
        << QStringLiteral("five.bin");
    ZipMaker::RawMember streamed = ZipMaker::rawMember("streamed.bin", "abc");
    // Bit 3 of the flags says that the sizes and checksum follow the data. The local header here
    // still claims 1000 bytes, while the member holds 3.
    streamed.flags = 0x0008;
    streamed.localSize = 1000;
    QTest::newRow("1: streamed, local header declares more")
        << RawMembers{ok, streamed} << false << false << QString() << 1 << onlyOk << okContent
        << QStringLiteral("streamed.bin");

    // 0xfffffffe is the largest size that fits the 32-bit field, as 0xffffffff points to a zip64
    // record. Two such members add up to 8589934588 bytes, 4 less than the total named in the
    // message, so the third one goes past it.
    QTest::newRow("2: three members of 4 GiB without data")
        << RawMembers{ok, declaring("b1", {}, 0xfffffffe), declaring("b2", {}, 0xfffffffe),
                      declaring("b3", {}, 0xfffffffe)}
        << true << false << QString() << 1 << onlyOk << okContent << QStringLiteral("总计 8589934592 字节");

    // Whichever came first keeps the name: the file x stays with its content, and the folder
    // member is reported as a clash.
    QTest::newRow("3: file, then a folder of its name")
        << RawMembers{ok, ZipMaker::rawMember("x", "x data"), ZipMaker::rawMember("x/", {})} << true << false
        << QString() << 1 << QStringList{"ok.txt", "x"} << QStringList{"ok.txt=ok", "x=x data"}
        << QStringLiteral("\"x\" 已是文件");
    // Here the file was on disk before the run. It must not be removed to make room for the
    // folder, so x/y.txt has nowhere to go and is missing from the expected tree.
    QTest::newRow("3: installed file under a folder member's name")
        << RawMembers{ok, ZipMaker::rawMember("x/", {}), ZipMaker::rawMember("x/y.txt", "y")} << true << false
        << QStringLiteral("x") << 1 << QStringList{"ok.txt", "x"} << QStringList{"ok.txt=ok", "x=old"}
        << QStringLiteral("\"x\" 已是文件");

    QTest::newRow("4: file, then a folder of its name declaring 3 GiB")
        << RawMembers{ok, ZipMaker::rawMember("X", "X data"), declaring("X/", {}, quint64(3) << 30)} << true
        << false << QString() << 1 << QStringList{"X", "ok.txt"} << QStringList{"X=X data", "ok.txt=ok"}
        << QStringLiteral("\"X\" 已是文件");
    // 2^62 does not fit a 32-bit size field, so it takes a zip64 record. The clash must be
    // reported as such, and after.txt shows that the huge figure neither ends the run nor uses up
    // room for later members.
    QTest::newRow("4: file, then a folder of its name declaring 2^62 (zip64)")
        << RawMembers{ok, ZipMaker::rawMember("X", "X data"), declaring("X/", {}, quint64(1) << 62),
                      ZipMaker::rawMember("after.txt", "after")}
        << true << false << QString() << 1 << QStringList{"X", "after.txt", "ok.txt"}
        << QStringList{"X=X data", "after.txt=after", "ok.txt=ok"} << QStringLiteral("\"X\" 已是文件");
    // A folder has no content, so the size it declares must not count: the row expects exit code 0
    // and no message at all.
    QTest::newRow("4: folder declaring 3 GiB, then a file in it")
        << RawMembers{ok, declaring("d/", {}, quint64(3) << 30), ZipMaker::rawMember("d/f.txt", "f")} << true
        << false << QString() << 0 << QStringList{"d/", "d/f.txt", "ok.txt"}
        << QStringList{"d/f.txt=f", "ok.txt=ok"} << QString();

    QTest::newRow("5: 4085-byte path")
        << RawMembers{ok, ZipMaker::rawMember("deep.txt", "deep")} << true << true << QString() << 0
        << QStringList{"deep.txt", "ok.txt"} << QStringList{"deep.txt=deep", "ok.txt=ok"} << QString();
    // The member declares 4 bytes and holds 2, so it fails after its folders have been made. The
    // folders stay in the expected tree, since ok.txt lies at the same depth.
    QTest::newRow("5: 4085-byte path, member fails")
        << RawMembers{ok, declaring("deep.bin", "12", 4)} << true << true << QString() << 1 << onlyOk
        << okContent << QStringLiteral("deep.bin");

    ZipMaker::RawMember disagreeing = ZipMaker::rawMember("sizes.txt", "abc");
    // The data and the local header say 3 bytes, the central directory says 4. The content itself
    // is whole, yet the member must not land.
    disagreeing.centralSize = 4;
    QTest::newRow("7: local and central sizes disagree")
        << RawMembers{ok, disagreeing} << true << false << QString() << 1 << onlyOk << okContent
        << QStringLiteral("文件头中的记录前后不一致");
}

// Builds the row's archive, extracts it and compares everything on disk with the row: the tree,
// each file's bytes and the folder around the destination.
void TestExtractProgram::landsExactlyWhatTheArchiveHolds()
{
    QFETCH(RawMembers, members);
    QFETCH(bool, centralDirectory);
    QFETCH(bool, deep);
    QFETCH(QString, existing);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expectedTree);
    QFETCH(QStringList, contents);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Relative, so that "dest/" and a 4085-byte member path stay below PATH_MAX, while the
    // temporary name beside the member would not.
    const CurrentDirectory working(dir.path());
    const QString destination = QStringLiteral("dest");
    QString prefix;
    if (deep) {
        QStringList names;
        for (const ZipMaker::RawMember& m : members)
            names << QString::fromUtf8(m.name);
        if (runningUnderWine())
            QSKIP("Wine looks up every element of every path on the host: 2,000 nested folders take minutes");
        prefix = deepPrefix(names, 4085);
        // Makes sure the row really is near the limit; a longer member name would shorten the
        // prefix without any other sign.
        QVERIFY(prefix.size() > 4000);
        // The fetched lists are local copies, so putting the prefix in front changes this run and
        // not the table. Members, tree and contents all need the same prefix or they would no
        // longer match.
        for (ZipMaker::RawMember& m : members)
            m.name.prepend(prefix.toUtf8());
        for (QString& path : expectedTree)
            path.prepend(prefix);
        for (QString& content : contents)
            content.prepend(prefix);
        // The chain goes first because tree() sorts a folder before what it holds. The row's own
        // entries follow in the order they already had.
        expectedTree = folderChain(prefix) + expectedTree;
    }
    const QString archive = dir.filePath(QStringLiteral("shape.zip"));
    QVERIFY(ZipMaker::writeBytes(archive, ZipMaker::assemble(members, centralDirectory)));
    // The path is relative and leads into the temporary folder, because that is the current folder
    // by now.
    if (!existing.isEmpty())
        QVERIFY(writeFile(destination + u'/' + existing, "old"));

    const Run run = runExtractor(extractAll(archive, destination));

    QCOMPARE(run.exitCode, exitCode);
    // An empty message in the row means that nothing at all may be printed, not that the text is
    // left unchecked.
    QVERIFY2(message.isEmpty() ? run.errors.isEmpty() : run.errors.contains(message), qPrintable(run.errors));
    // Library text never stands alone: it follows our own message in parentheses.
    QVERIFY2(!run.errors.contains(QStringLiteral("名称无法解码")), qPrintable(run.errors));
    QCOMPARE(tree(destination), expectedTree);
    // "ok.txt=ok" gives the path "ok.txt" and the content "ok". The second section() call has no
    // end, so any further '=' stays part of the content.
    for (const QString& content : contents) {
        const QString path = content.section(u'=', 0, 0);
        QCOMPARE(readFile(destination + u'/' + path), content.section(u'=', 1).toUtf8());
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"dest", "shape.zip"}));
}

// Each row breaks the expected form in one way: too few or too many arguments, an unknown command,
// changed switches or an empty value. The last three rows do the same for the restore command.
void TestExtractProgram::refusesBadCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("none") << QStringList();
    QTest::newRow("x only") << QStringList({"x"});
    QTest::newRow("no destination") << QStringList({"x", "-r", "-o+", "a.zip"});
    QTest::newRow("one argument too many") << QStringList({"x", "-r", "-o+", "a.zip", "m", "d", "e"});
    QTest::newRow("other command") << QStringList({"e", "-r", "-o+", "a.zip", "d"});
    QTest::newRow("switches swapped") << QStringList({"x", "-o+", "-r", "a.zip", "d"});
    QTest::newRow("no overwrite") << QStringList({"x", "-r", "-o-", "a.zip", "d"});
    QTest::newRow("empty archive") << QStringList({"x", "-r", "-o+", "", "d"});
    QTest::newRow("empty member") << QStringList({"x", "-r", "-o+", "a.zip", "", "d"});
    QTest::newRow("empty destination") << QStringList({"x", "-r", "-o+", "a.zip", ""});
    QTest::newRow("restore without a folder") << QStringList({"restore"});
    QTest::newRow("restore with an empty folder") << QStringList({"restore", ""});
    QTest::newRow("restore with more") << QStringList({"restore", "d", "a.zip"});
}

void TestExtractProgram::refusesBadCommandLines()
{
    QFETCH(QStringList, arguments);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Archive and member exist under the names used in the rows, so a refusal comes from the shape
    // of the command line and not from a missing file.
    QVERIFY(ZipMaker().addFile(QStringLiteral("m"), "member").write(dir.filePath(QStringLiteral("a.zip"))));
    QProcess process;
    // The rows use relative names such as "d", so the program runs in the temporary folder, where
    // anything it made by mistake would be found.
    process.setWorkingDirectory(dir.path());
    process.start(kExtractor, arguments);
    QVERIFY(process.waitForFinished(30'000));
    const QString errors = QString::fromUtf8(process.readAllStandardError());

    // A crash could also leave an exit code other than 0, so the normal end is checked before the
    // code is.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    QVERIFY2(errors.contains(QStringLiteral("用法：tqcn-extract x -r -o+")), qPrintable(errors));
    // A refused command line must not touch the disk: neither the destination "d" nor anything
    // else may have been created.
    QCOMPARE(tree(dir.path()), QStringList({"a.zip"}));
}

// The .moc include after this line is needed because a class with Q_OBJECT is defined in a source
// file; without it the class's meta-object code would be missing when the program is linked.
TQCN_TEST_GUILESS_MAIN(TestExtractProgram)
#include "tst_extract_program.moc"
