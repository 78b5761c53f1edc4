// The content digest taken piece by piece, as the extractor takes it while writing, must be the
// digest of the file on disk: the backup store compares one with the other across runs.
#include "extract/tool/ContentDigest.h"
#include "extract/tool/ZipExtractor.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <sstream>

// Two tests compare digests that reach the same bytes by different routes. The first feeds
// generated bytes to a ContentHasher in slices and sets the result against contentDigest of a file
// holding those bytes, then checks that a changed byte changes it. The second unpacks a small
// archive, collects the digests reported through the landed-file callback, and recomputes each
// from the unpacked file. Each test works in its own temporary folder.
class TestContentDigest : public QObject
{
    Q_OBJECT

private slots:
    void piecesGiveTheFileDigest_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        // With size 0 the feeding loop never runs, so a hasher given nothing must match an empty
        // file.
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("shorter than a stripe, bytewise") << 31 << 1;
        QTest::newRow("one stripe in odd pieces") << 32 << 7;
        QTest::newRow("a stripe and a byte") << 33 << 32;
        // 24 full pieces and a last one of 1,627 bytes, so piece ends keep shifting against the
        // 32-byte stripes.
        QTest::newRow("pieces across stripes") << 100'003 << 4'099;
        QTest::newRow("more than a read block") << (1 << 20) + 45 << 65'536;
    }
    void piecesGiveTheFileDigest()
    {
        QFETCH(int, size);
        QFETCH(int, piece);
        const QByteArray bytes = ZipMaker::textLikeBytes(size, size + piece);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        // Closing flushes QFile's buffer; contentDigest opens the path separately and could
        // otherwise read a short file.
        file.close();

        tqcn_extract::ContentHasher hasher;
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            hasher.add(bytes.constData() + at,
                       static_cast<std::size_t>(std::min<qsizetype>(piece, bytes.size() - at)));
        const std::string fromFile = tqcn_extract::contentDigest(path.toStdString());
        QCOMPARE(hasher.digest(), fromFile);
        // The digest starts with the decimal byte count, such as "33:" for 33 bytes.
        QVERIFY(fromFile.starts_with(std::to_string(size) + ':'));

        if (size > 0) {
            QByteArray changed = bytes;
            // Flipping one bit keeps the length, so the count prefix stays equal and the
            // difference must come from the rest of the digest.
            changed[size / 2] = static_cast<char>(changed[size / 2] ^ 1);
            tqcn_extract::ContentHasher other;
            other.add(changed.constData(), static_cast<std::size_t>(changed.size()));
            QVERIFY(other.digest() != fromFile);
        }
    }

    // What the extractor reports for each landed file is the digest of that file as it lies there,
    // a member written twice included.
    void extractorReportsTheLandedFilesDigests()
    {
        QTemporaryDir dir;
        const QString archive = dir.filePath(QStringLiteral("p.zip"));
        ZipMaker maker;
        maker.addFile(QStringLiteral("empty.txt"), QByteArray());
        maker.addFile(QStringLiteral("lib/big.jar"), ZipMaker::textLikeBytes(3'000'017, 1));
        maker.addFile(QStringLiteral("assets/a.lang"), ZipMaker::textLikeBytes(5'000, 2));
        maker.addFile(QStringLiteral("assets/a.lang"), ZipMaker::textLikeBytes(700, 3));
        QString error;
        QVERIFY2(maker.write(archive, &error), qPrintable(error));

        std::ostringstream report;
        tqcn_extract::ZipExtractor extractor(report);
        std::map<std::string, std::string> landed;
        // Assigning by path lets a later report for the same file replace the earlier one.
        extractor.setLandedFile(
            [&](const std::string& path, const std::string& digest) { landed[path] = digest; });
        const std::string out = dir.filePath(QStringLiteral("out")).toStdString();
        QVERIFY2(extractor.extract({archive.toStdString(), std::nullopt, out}), report.str().c_str());

        // Four members but three distinct paths.
        QCOMPARE(landed.size(), std::size_t{3});
        for (const auto& [path, digest] : landed)
            QCOMPARE(digest, tqcn_extract::contentDigest(out + '/' + path));
        // The second a.lang, 700 bytes, must win over the first, 5,000 bytes.
        QVERIFY(landed["assets/a.lang"].starts_with("700:"));
    }
};

TQCN_TEST_GUILESS_MAIN(TestContentDigest)
#include "tst_content_digest.moc"
