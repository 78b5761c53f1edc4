// The zip-bomb caps, driven in-process with small limits (the real ones are gigabytes).
#include "extract/tool/ZipExtractor.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

namespace {

QStringList files(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

void putLittleEndian(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

quint32 littleEndian(const QByteArray& bytes, qsizetype at)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(bytes[at + i]);
    return value;
}

// Makes every header of the archive claim `declared` bytes where it says `actual`: in the local
// header, the data descriptor and the central directory. Returns how many fields were changed.
int lieAboutSize(QByteArray& zip, quint32 actual, quint32 declared)
{
    const struct
    {
        const char* signature;
        int offset;
    } fields[] = {{"PK\x03\x04", 22}, {"PK\x07\x08", 12}, {"PK\x01\x02", 24}};
    int changed = 0;
    for (const auto& field : fields) {
        for (qsizetype at = zip.indexOf(field.signature); at >= 0;
             at = zip.indexOf(field.signature, at + 4)) {
            if (littleEndian(zip, at + field.offset) == actual) {
                putLittleEndian(zip, at + field.offset, declared);
                ++changed;
            }
        }
    }
    return changed;
}

} // namespace

class TestZipExtractor : public QObject
{
    Q_OBJECT

private slots:
    void stopsAtCaps_data();
    void stopsAtCaps();
};

void TestZipExtractor::stopsAtCaps_data()
{
    QTest::addColumn<quint64>("totalBytes");
    QTest::addColumn<quint64>("entryBytes");
    QTest::addColumn<quint64>("entryCount");
    QTest::addColumn<QString>("headers");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QString>("message");

    // Members, in order: a.txt (1000 bytes), b.txt (1000), big.bin (600,000, inflated in several
    // blocks), c.txt (1000), d.txt (1000).
    const QStringList all{"a.txt", "b.txt", "big.bin", "c.txt", "d.txt"};
    const QStringList upToBig{"a.txt", "b.txt", "big.bin"};
    const QStringList beforeBig{"a.txt", "b.txt"};
    QTest::newRow("within the caps") << quint64(604'000) << quint64(600'000) << quint64(5) << QString() << all
                                     << QString();
    QTest::newRow("entry count") << quint64(1 << 30) << quint64(1 << 30) << quint64(3) << QString() << upToBig
                                 << QStringLiteral("3 个");
    QTest::newRow("total bytes") << quint64(602'500) << quint64(1 << 30) << quint64(100) << QString()
                                 << upToBig << QStringLiteral("总计 602500 字节");
    QTest::newRow("bytes of one member") << quint64(1 << 30) << quint64(599'999) << quint64(100) << QString()
                                         << beforeBig << QStringLiteral("单个成员 599999 字节");
    // The headers claim 100 bytes for big.bin: the writer stops at the claimed size.
    QTest::newRow("member larger than its header says")
        << quint64(1 << 30) << quint64(1 << 30) << quint64(100) << QStringLiteral("lie") << beforeBig
        << QStringLiteral("超过压缩包中记录的大小");
    // Without the central directory the sizes are unknown until each member's end: only counting
    // what is really inflated catches a bomb there.
    QTest::newRow("stream only, member over the cap")
        << quint64(1 << 30) << quint64(300'000) << quint64(100) << QStringLiteral("stream") << beforeBig
        << QStringLiteral("单个成员 300000 字节");
    QTest::newRow("stream only, total over the cap")
        << quint64(300'000) << quint64(1 << 30) << quint64(100) << QStringLiteral("stream") << beforeBig
        << QStringLiteral("总计 300000 字节");
}

void TestZipExtractor::stopsAtCaps()
{
    QFETCH(quint64, totalBytes);
    QFETCH(quint64, entryBytes);
    QFETCH(quint64, entryCount);
    QFETCH(QString, headers);
    QFETCH(QStringList, written);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString archive = dir.filePath(QStringLiteral("bomb.zip"));
    QVERIFY(ZipMaker()
                .addFile(QStringLiteral("a.txt"), QByteArray(1000, 'a'))
                .addFile(QStringLiteral("b.txt"), QByteArray(1000, 'b'))
                .addFile(QStringLiteral("big.bin"), ZipMaker::textLikeBytes(600'000))
                .addFile(QStringLiteral("c.txt"), QByteArray(1000, 'c'))
                .addFile(QStringLiteral("d.txt"), QByteArray(1000, 'd'))
                .write(archive));
    if (!headers.isEmpty()) {
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray zip = file.readAll();
        if (headers == QLatin1String("lie")) {
            QVERIFY(lieAboutSize(zip, 600'000, 100) >= 2);
        } else {
            // As a streaming writer leaves it: sizes only in data descriptors after the data (flag
            // bit 3, zeros in the local headers), and no central directory.
            QVERIFY(zip[6] & 0x08);
            zip.truncate(zip.indexOf("PK\x01\x02"));
            for (qsizetype at = zip.indexOf("PK\x03\x04"); at >= 0; at = zip.indexOf("PK\x03\x04", at + 4)) {
                putLittleEndian(zip, at + 18, 0);
                putLittleEndian(zip, at + 22, 0);
            }
        }
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(zip), zip.size());
    }
    const QString destination = dir.filePath(QStringLiteral("out"));

    const QString workingDirectory = QDir::currentPath();
    std::ostringstream diagnostics;
    tqcn_extract::ZipExtractor extractor(diagnostics, {totalBytes, entryBytes, entryCount});
    const bool complete = extractor.extract({archive.toStdString(), std::nullopt, destination.toStdString()});
    const QString errors = QString::fromStdString(diagnostics.str());

    QCOMPARE(complete, message.isEmpty());
    QVERIFY2(message.isEmpty() ? errors.isEmpty() : errors.contains(message), qPrintable(errors));
    QCOMPARE(files(destination), written);
    QCOMPARE(QDir::currentPath(), workingDirectory);
}

TQCN_TEST_GUILESS_MAIN(TestZipExtractor)
#include "tst_zip_extractor.moc"
