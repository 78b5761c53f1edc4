/*
 * Checks Hash::HashFile by writing small files into a temporary folder, hashing them and comparing
 * the returned hex text, or the thrown HashError, with fixed expectations. The data functions
 * supply rows of content or paths, and the test of the same name runs once per row. The helpers
 * observe side effects: one counts open handles before and after a call, one switches the user
 * that file access is checked as, and one counts event loop passes during a hash. The tests share
 * no state, since each makes its own files, so they can run alone or in another order.
 */
#include "install/Hash.h"
#include "tests/support/TestMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>
#endif

namespace {

// Test content whose digests were computed once with md5sum: byte i is (i * 131 + 7) mod 251.
// The period of 251 does not divide the block size, so no two blocks of a file are alike.
QByteArray patternBytes(qsizetype size)
{
    // The array starts uninitialized because the loop writes every index; a size of 0 gives an
    // empty array.
    QByteArray bytes(size, Qt::Uninitialized);
    // The first bytes are 7, 138 and 18 (269 mod 251). Byte 32768, the first of the second block,
    // is 13, because 32768 mod 251 is 138 and (138 * 131 + 7) mod 251 is 13. Changing the formula
    // invalidates the expected digests in the data rows.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Replaces earlier content. The file is closed when the function returns, so callers can hash it
// right away; a failed open or a short write gives false.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Only the difference between two calls means anything, as the total includes whatever the test
// process holds open itself.
int openDescriptorCount()
{
#ifdef Q_OS_WIN
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return static_cast<int>(handles);
#else
    // The entries are links that may point to pipes, sockets or devices; QDir::System keeps those
    // in the list beside the regular files.
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
#endif
}

#ifndef Q_OS_WIN
// While it lives, file access is checked as user "nobody": root then meets file permissions
// like anyone else, because dropping the file-system uid also drops the override capabilities.
class FileAccessAsNobody
{
public:
    // setfsuid returns the previous id whether or not the change worked, so a failure goes
    // unnoticed here. Code that relies on the switch has to probe for its effect, as
    // unopenableFileRaisesErrno does.
    FileAccessAsNobody() : m_previous(static_cast<uid_t>(setfsuid(65534))) {}
    ~FileAccessAsNobody() { setfsuid(m_previous); }
    // Not copyable, because a second object would restore the id a second time, possibly in the
    // middle of another one's lifetime.
    FileAccessAsNobody(const FileAccessAsNobody&) = delete;
    FileAccessAsNobody& operator=(const FileAccessAsNobody&) = delete;

private:
    uid_t m_previous;
};
#endif

// Counts how often the event loop runs: each delivery posts the next event, which Qt holds
// back until the following pass.
class YieldCounter : public QObject
{
public:
    int passes = 0;
    // Must be called before the code under observation. The queue takes ownership of the event.
    void start() { QCoreApplication::postEvent(this, new QEvent(QEvent::User)); }

protected:
    bool event(QEvent* e) override
    {
        // Other events go to QObject and leave the count alone.
        if (e->type() != QEvent::User)
            return QObject::event(e);
        ++passes;
        // Posting from within the delivery keeps exactly one event pending, so the chain runs
        // until removePostedEvents breaks it.
        start();
        return true;
    }
};

} // namespace

class TestHash : public QObject
{
    Q_OBJECT
private slots:
    void digestsKnownContent_data();
    void digestsKnownContent();
    void digestLengthFollowsAlgorithm_data();
    void digestLengthFollowsAlgorithm();
    void digestsFileOver2GiB();
    void missingFileRaises53_data();
    void missingFileRaises53();
    void unknownAlgorithmRaises();
    void unopenableFileRaisesErrno();
    void unreadableFileRaisesErrno();
    void yieldsOncePerDigestByte();
};

// The sizes sit on both sides of the 32768-byte block: 32767 ends in a short block, 32768 and
// 65536 end exactly on a boundary, 32769 leaves one byte over, and 100000 is three blocks plus
// 1696 bytes.
void TestHash::digestsKnownContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QByteArray() << QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
    QTest::newRow("1 byte") << patternBytes(1) << QStringLiteral("89E74E640B8C46257A29DE0616794D5D");
    QTest::newRow("one block less one byte")
        << patternBytes(32767) << QStringLiteral("C4A768A8BBA262CBB725E6A3F3947B3B");
    QTest::newRow("one block") << patternBytes(32768) << QStringLiteral("96878CB38739B595F159E89BF35E3FE4");
    QTest::newRow("one block and one byte")
        << patternBytes(32769) << QStringLiteral("132D50A1DC57B85D3AC72C34EB174190");
    QTest::newRow("two blocks") << patternBytes(65536) << QStringLiteral("C357D096E4FAE7938164F2B4DC3AB270");
    QTest::newRow("three blocks and a remainder")
        << patternBytes(100000) << QStringLiteral("AF6B2741B977DF871D4AF67293A76F0C");
    // Found by search: its digest holds the bytes 0B, 00, 02, FF and 0A.
    QTest::newRow("digest bytes 00, 0A, FF")
        << QByteArray("tqcn-digest-25059") << QStringLiteral("0B00C93F022C73E4BE9BF6FF41340AC1");
}

void TestHash::digestsKnownContent()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    QVERIFY(writeFile(path, content));

    // Taken after writeFile has closed its own file, so a higher count after the hash can be put
    // down to HashFile.
    const int descriptorsBefore = openDescriptorCount();
    const QString digest = Hash::HashFile(path, Hash::CALG_MD5);
    QCOMPARE(digest, expected);
    // The 16 digest bytes become two uppercase digits apiece. A byte such as 0B has to keep its
    // leading zero, and a 00 byte must not end the text early.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(digest).hasMatch());
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
}

void TestHash::digestLengthFollowsAlgorithm_data()
{
    QTest::addColumn<quint32>("algorithm");
    QTest::addColumn<QString>("expected");

    // Digests of "abc" from FIPS 180 and RFC 1321.
    QTest::newRow("MD5") << Hash::CALG_MD5 << QStringLiteral("900150983CD24FB0D6963F7D28E17F72");
    QTest::newRow("SHA-1") << Hash::CALG_SHA1 << QStringLiteral("A9993E364706816ABA3E25717850C26C9CD0D89D");
    QTest::newRow("SHA-256") << Hash::CALG_SHA_256
                             << QStringLiteral(
                                    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// The same three-byte file is hashed with each algorithm; 16, 20 and 32 digest bytes give 32, 40
// and 64 characters.
void TestHash::digestLengthFollowsAlgorithm()
{
    QFETCH(quint32, algorithm);
    QFETCH(QString, expected);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("abc.txt"));
    QVERIFY(writeFile(path, "abc"));
    QCOMPARE(Hash::HashFile(path, algorithm), expected);
}

void TestHash::digestsFileOver2GiB()
{
    // Sparse: 2 GiB of zeros then "end", digest from md5sum. Takes no disk space, only time.
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("TQCore.jar"));
    {
        // The inner block closes the file, so the last bytes are written out before the size is
        // read and the hash begins.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Growing the file leaves a hole that reads as zeros. The final size, 2147483648 + 3, is
        // above 2147483647, the largest signed 32-bit value, so a size or position kept in such an
        // integer would overflow.
        QVERIFY(file.resize(Q_INT64_C(2147483648)));
        QVERIFY(file.seek(Q_INT64_C(2147483648)));
        QCOMPARE(file.write("end"), 3);
    }
    QCOMPARE(QFileInfo(path).size(), Q_INT64_C(2147483651));
    QCOMPARE(Hash::HashFile(path, Hash::CALG_MD5), QStringLiteral("6A1EC11900BF4BF6D15AAED82DBD1EC7"));
}

// A folder, a path that runs through a file and an empty path count as missing too. The last row
// combines two errors: 0x6602 raises another number in unknownAlgorithmRaises, where the file
// exists, so 53 here shows that the missing file is reported first.
void TestHash::missingFileRaises53_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint32>("algorithm");

    QTest::newRow("missing file") << QStringLiteral("missing.zip") << Hash::CALG_MD5;
    QTest::newRow("folder") << QStringLiteral("folder") << Hash::CALG_MD5;
    QTest::newRow("parent is a file") << QStringLiteral("file.txt/child.zip") << Hash::CALG_MD5;
    QTest::newRow("file name with trailing slash") << QStringLiteral("file.txt/") << Hash::CALG_MD5;
    QTest::newRow("empty path") << QString() << Hash::CALG_MD5;
    QTest::newRow("missing file, unknown algorithm") << QStringLiteral("missing.zip") << quint32(0x6602);
}

void TestHash::missingFileRaises53()
{
    QFETCH(QString, name);
    QFETCH(quint32, algorithm);

    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("file.txt")), "abc"));
    // An empty name stays an empty path; joined to the folder it would name the folder itself and
    // repeat another case.
    const QString path = name.isEmpty() ? QString() : dir.path() + u'/' + name;

    try {
        Hash::HashFile(path, algorithm);
        QFAIL("no error raised");
    } catch (const Hash::HashError& error) {
        QCOMPARE(error.number(), 53);
        QVERIFY(error.message().contains(QDir::toNativeSeparators(path)));
    }
}

void TestHash::unknownAlgorithmRaises()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.txt"));
    QVERIFY(writeFile(path, "abc"));

    // The file exists and is readable, which leaves the algorithm as the sole reason to fail.
    for (const quint32 algorithm : {0u, 0x6602u /* RC2, a cipher */, 0x8001u /* MD2 */}) {
        try {
            Hash::HashFile(path, algorithm);
            QFAIL("no error raised");
        } catch (const Hash::HashError& error) {
            // The code does not fit a positive int: 0x80090008 becomes -2146893816, and the error
            // number is compared in that signed form.
            QCOMPARE(error.number(), static_cast<int>(0x80090008u));
            QVERIFY(!error.message().isEmpty());
        }
    }
}

void TestHash::unopenableFileRaisesErrno()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
#ifdef Q_OS_WIN
    // Another program holds the package open without sharing it: the system's own error number
    // and text come back.
    const QString path = dir.filePath(QStringLiteral("locked.zip"));
    QVERIFY(writeFile(path, "abc"));
    // A share mode of 0 refuses any further open for as long as this handle lives.
    const HANDLE holder = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(holder != INVALID_HANDLE_VALUE);
    try {
        Hash::HashFile(path, Hash::CALG_MD5);
        // The handle is closed before the failure is reported, because QFAIL and a failing
        // QCOMPARE leave the function at once and an open handle would stop the temporary folder
        // from being removed.
        CloseHandle(holder);
        QFAIL("no error raised");
    } catch (const Hash::HashError& error) {
        CloseHandle(holder);
        QCOMPARE(error.number(), int(ERROR_SHARING_VIOLATION));
        QVERIFY(error.message().contains(QDir::toNativeSeparators(path)) || error.message().contains(path));
    }
#else
    // The folder must stay searchable for "nobody", or the file would look missing.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ExeGroup | QFile::ExeOther));
    const QString path = dir.filePath(QStringLiteral("locked.zip"));
    QVERIFY(writeFile(path, "abc"));
    // Has to come before the switch to "nobody", who does not own the file and could not change
    // its mode.
    QVERIFY(QFile::setPermissions(path, {}));

    // Declared after dir and so destroyed before it: the folder is removed under the original user
    // again.
    const FileAccessAsNobody asNobody;
    // Tries the open directly, so that a system where the switch or the mode has no effect skips
    // the test instead of failing it.
    const int probe = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (probe >= 0) {
        ::close(probe);
        QSKIP("file permissions are not enforced here");
    }

    try {
        Hash::HashFile(path, Hash::CALG_MD5);
        QFAIL("no error raised");
    } catch (const Hash::HashError& error) {
        QCOMPARE(error.number(), EACCES);
        QVERIFY2(error.message().contains(QString::fromLocal8Bit(std::strerror(EACCES))),
                 qPrintable(error.message()));
        QVERIFY(error.message().contains(path));
    }
#endif
}

void TestHash::unreadableFileRaisesErrno()
{
    // A regular file that opens but fails to read: the process's own memory at address 0,
    // which is never mapped.
#ifdef Q_OS_WIN
    QSKIP("Windows has no file that opens but fails to read (under Wine /proc is the host's)");
#endif
    const QString path = QStringLiteral("/proc/self/mem");
    if (!QFileInfo(path).isFile())
        QSKIP("no /proc/self/mem here");

    // The open succeeds in this case, so the count also shows whether the file is closed when the
    // error leaves HashFile from a later step.
    const int descriptorsBefore = openDescriptorCount();
    try {
        Hash::HashFile(path, Hash::CALG_MD5);
        QFAIL("no error raised");
    } catch (const Hash::HashError& error) {
        QCOMPARE(error.number(), EIO);
        QVERIFY2(error.message().contains(QString::fromLocal8Bit(std::strerror(EIO))),
                 qPrintable(error.message()));
    }
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
}

// HashFile is expected to run the event loop once per digest byte: 16 times for MD5 and 20 for
// SHA-1. The counter's first event is queued before the call, so the first pass already counts.
void TestHash::yieldsOncePerDigestByte()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file.txt"));
    QVERIFY(writeFile(path, "abc"));

    YieldCounter md5Counter;
    md5Counter.start();
    Hash::HashFile(path, Hash::CALG_MD5);
    QCOMPARE(md5Counter.passes, 16);
    // One event is still queued after the last pass; without its removal this counter would go on
    // running during the SHA-1 hash.
    QCoreApplication::removePostedEvents(&md5Counter);

    YieldCounter sha1Counter;
    sha1Counter.start();
    Hash::HashFile(path, Hash::CALG_SHA1);
    QCOMPARE(sha1Counter.passes, 20);
    QCoreApplication::removePostedEvents(&sha1Counter);
}

TQCN_TEST_GUILESS_MAIN(TestHash)
#include "tst_hash.moc"
