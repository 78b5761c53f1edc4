/*
 * Pins down what profile_value returns for a given section, key and file. Each data row supplies
 * raw file bytes, the names to look up and the expected text; the test body writes the bytes into
 * a fresh temporary directory and asks for that one value. Whatever cannot be found, be it file,
 * section or key, is expected as an empty string, the same as a key with an empty value. A second
 * test keeps one path and changes the file between calls, so an answer remembered from an earlier
 * call would fail it.
 */
#include "manifest/IniReader.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// UTF-16 bytes are laid out by hand so the test does not lean on the converters under test.
QByteArray utf16Bytes(const QString& text, bool bigEndian)
{
    // The byte order mark comes first, then each UTF-16 unit as two bytes. 汉 is U+6C49, so it goes
    // out as 6C 49 in big-endian order and as 49 6C in little-endian order.
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    for (const QChar c : text) {
        const char high = static_cast<char>(c.unicode() >> 8);
        const char low = static_cast<char>(c.unicode() & 0xFF);
        bytes.append(bigEndian ? high : low);
        bytes.append(bigEndian ? low : high);
    }
    return bytes;
}

// Appends whole patterns until the text is long enough, then cuts it to exactly length. For 127
// units the 16-character pattern is added 8 times to make 128, and one unit is cut off. The
// pattern must not be empty, or the loop would never end for a positive length.
QString repeated(const QString& pattern, qsizetype length)
{
    QString text;
    while (text.size() < length)
        text += pattern;
    text.truncate(length);
    return text;
}

// Counts whole patterns rather than bytes, so a two-byte GBK character is never split: 128 times
// BA BA gives 256 bytes.
QByteArray repeatedBytes(const QByteArray& pattern, int times)
{
    QByteArray bytes;
    for (int i = 0; i < times; ++i)
        bytes += pattern;
    return bytes;
}

// Truncate keeps an older, longer file from leaving its tail behind. The file is closed when the
// function returns, so the content is there for the profile_value call that follows. A failed open
// or a short write gives false.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Six characters of one UTF-16 unit each, so lengths counted in characters and in units agree in
// the limit rows below. The GBK bytes that follow cover only the first four.
const QString Chinese = QStringLiteral("汉化补丁公告");
// "汉化补丁" in the Chinese Windows ANSI code page (GBK).
const QByteArray ChineseGbk("\xBA\xBA\xBB\xAF\xB2\xB9\xB6\xA1");

} // namespace

class TestIniReader : public QObject
{
    Q_OBJECT
private slots:
    void readsValue_data();
    void readsValue();
    void seesRewrittenFile();
};

// Each row runs readsValue once. The values must be streamed in the order and with the types of
// the columns; exists set to false means that no file is written and content is ignored.
void TestIniReader::readsValue_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    const QString tq = QStringLiteral("terraquill");
    const QString gg = QStringLiteral("gg");
    // Shared by the encoding rows, so the same text must come out whichever bytes carry it. The
    // second key lets a row check that the lookup gets past a Chinese value.
    const QString manifest =
        QStringLiteral("[terraquill]\r\ngg=") + Chinese + QStringLiteral("\r\ntq_cn_ver=1.2\r\n");

    // Encodings
    QTest::newRow("UTF-16LE with BOM") << true << utf16Bytes(manifest, false) << tq << gg << Chinese;
    QTest::newRow("UTF-16BE with BOM") << true << utf16Bytes(manifest, true) << tq << gg << Chinese;
    QTest::newRow("UTF-16LE second key")
        << true << utf16Bytes(manifest, false) << tq << QStringLiteral("tq_cn_ver") << QStringLiteral("1.2");
    // The three mark bytes must not stay in the text, where they would stand in front of the
    // opening bracket of the first heading.
    QTest::newRow("UTF-8 with BOM") << true << QByteArray("\xEF\xBB\xBF") + manifest.toUtf8() << tq << gg
                                    << Chinese;
    QTest::newRow("UTF-8 without BOM") << true << manifest.toUtf8() << tq << gg << Chinese;
    // BA can only be a continuation byte in UTF-8, so a value that starts with it cannot be UTF-8.
    // That is what tells these bytes from the row above, which has no mark either.
    QTest::newRow("GBK bytes") << true << QByteArray("[terraquill]\r\ngg=") + ChineseGbk + "\r\n"
                               << tq << gg << QStringLiteral("汉化补丁");
    QTest::newRow("GBK value, ASCII key after it")
        << true << QByteArray("[terraquill]\r\ngg=") + ChineseGbk + "\r\ncx_ver=1.0.3\r\n"
        << tq << QStringLiteral("cx_ver") << QStringLiteral("1.0.3");
    // A lone byte that is invalid UTF-8 (0xFF) sends the whole file to GB18030.
    QTest::newRow("UTF-8 lookalike with one bad byte")
        << true << QByteArray("[a]\nk=") + ChineseGbk + "\nx=\xFF\n"
        << QStringLiteral("a") << QStringLiteral("k") << QStringLiteral("汉化补丁");

    // Blanks, tabs and quotes
    QTest::newRow("blanks and tabs trimmed")
        << true << QByteArray(" \t[ terraquill ]\t\n \t gg \t=\t  some value \t \n") << tq << gg
        << QStringLiteral("some value");
    // Blanks outside the quotes go, blanks inside them stay. This is how a value can keep blanks
    // at its ends.
    QTest::newRow("double quotes removed")
        << true << QByteArray("[terraquill]\ngg = \" padded \"\n") << tq << gg << QStringLiteral(" padded ");
    QTest::newRow("single quotes removed")
        << true << QByteArray("[terraquill]\ngg='x'\n") << tq << gg << QStringLiteral("x");
    QTest::newRow("only one pair removed")
        << true << QByteArray("[terraquill]\ngg=\"\"x\"\"\n") << tq << gg << QStringLiteral("\"x\"");
    // The quotes at the two ends must be the same character to count as a pair.
    QTest::newRow("unmatched quotes kept")
        << true << QByteArray("[terraquill]\ngg=\"x'\n") << tq << gg << QStringLiteral("\"x'");
    // One quote is both the first and the last character here, so comparing the ends is not
    // enough: a pair needs at least two characters.
    QTest::newRow("lone quote kept") << true << QByteArray("[terraquill]\ngg=\"\n") << tq << gg
                                     << QStringLiteral("\"");
    QTest::newRow("empty quotes") << true << QByteArray("[terraquill]\ngg=''\n") << tq << gg << QString();
    // The line is split at its first equals sign; later ones belong to the value.
    QTest::newRow("equals sign inside value")
        << true << QByteArray("[terraquill]\nurl=http://h/?a=1&b=2\n") << tq << QStringLiteral("url")
        << QStringLiteral("http://h/?a=1&b=2");

    // Names
    QTest::newRow("case of names ignored")
        << true << QByteArray("[TerraQuill]\nTQ_CN_Build=42\n") << QStringLiteral("TERRAQUILL")
        << QStringLiteral("tq_cn_build") << QStringLiteral("42");
    QTest::newRow("case of value kept")
        << true << QByteArray("[terraquill]\ngg=AbC\n") << tq << gg << QStringLiteral("AbC");
    QTest::newRow("first of duplicate keys")
        << true << QByteArray("[terraquill]\ngg=first\ngg=second\n") << tq << gg << QStringLiteral("first");
    // The search ends at the first key with the right name. Its empty value is the answer and does
    // not make the search go on to "second".
    QTest::newRow("first duplicate key even when empty")
        << true << QByteArray("[terraquill]\ngg=\ngg=second\n") << tq << gg << QString();
    QTest::newRow("first of duplicate sections")
        << true << QByteArray("[terraquill]\ngg=first\n[terraquill]\ngg=second\n") << tq << gg
        << QStringLiteral("first");
    // Only the first section of a name is searched. The second heading matches too, since case is
    // ignored, yet its gg is not found.
    QTest::newRow("key only in the second duplicate section")
        << true << QByteArray("[terraquill]\na=1\n[TERRAQUILL]\ngg=second\n") << tq << gg << QString();
    QTest::newRow("section runs to the next heading")
        << true << QByteArray("[terraquill]\na=1\n[other]\ngg=other\n") << tq << gg << QString();
    QTest::newRow("section after another one")
        << true << QByteArray("[other]\ngg=other\n[terraquill]\ngg=mine\n") << tq << gg
        << QStringLiteral("mine");
    QTest::newRow("key before any section")
        << true << QByteArray("gg=loose\n[terraquill]\na=1\n") << tq << gg << QString();
    QTest::newRow("text after the closing bracket")
        << true << QByteArray("[terraquill] ; main\ngg=x\n") << tq << gg << QStringLiteral("x");
    // Without a closing bracket the line is no heading, so [terraquill] goes on past it and cx_ver
    // is still found there.
    QTest::newRow("text line starting with a bracket opens no section")
        << true << QByteArray("[terraquill]\n[说明\ntq_cn_ver=2.4.1\ncx_ver=1.0.3\n") << tq
        << QStringLiteral("cx_ver") << QStringLiteral("1.0.3");
    QTest::newRow("unclosed bracket does not end the section before it")
        << true << QByteArray("[other]\n[说明\n[terraquill]\ngg=mine\n[说明 gg=no\n") << tq << gg
        << QStringLiteral("mine");
    // The first line opens nothing, so gg=loose lies outside any section and the real heading
    // further down supplies the value.
    QTest::newRow("unclosed bracket before the section opens nothing")
        << true << QByteArray("[terraquill\ngg=loose\n[terraquill]\ngg=mine\n") << tq << gg
        << QStringLiteral("mine");
    QTest::newRow("comment line skipped")
        << true << QByteArray("[terraquill]\n;gg=commented\ngg=real\n") << tq << gg << QStringLiteral("real");
    QTest::newRow("indented comment skipped")
        << true << QByteArray("[terraquill]\n  ;gg=commented\ngg=real\n") << tq << gg
        << QStringLiteral("real");
    // A comment line is dropped before names are compared; otherwise asking for ";gg" would find
    // it.
    QTest::newRow("comment is not a key")
        << true << QByteArray("[terraquill]\n;gg=commented\n") << tq << QStringLiteral(";gg") << QString();
    // Lines without an equals sign must not count as keys with an empty value, or the bare gg
    // would win as the first match.
    QTest::newRow("line without equals skipped")
        << true << QByteArray("[terraquill]\ngg\ngg real\ngg=real\n") << tq << gg << QStringLiteral("real");

    // Empty and missing
    QTest::newRow("empty value") << true << QByteArray("[terraquill]\ngg=\ncx_ver=1\n") << tq << gg
                                 << QString();
    QTest::newRow("blank value") << true << QByteArray("[terraquill]\ngg= \t \n") << tq << gg << QString();
    QTest::newRow("missing file") << false << QByteArray() << tq << gg << QString();
    QTest::newRow("empty file") << true << QByteArray() << tq << gg << QString();
    QTest::newRow("missing section") << true << QByteArray("[other]\ngg=x\n") << tq << gg << QString();
    QTest::newRow("missing key") << true << QByteArray("[terraquill]\ncx_ver=1\n") << tq << gg << QString();

    // Length limit: 127 UTF-16 units
    const QString latin127 = repeated(QStringLiteral("0123456789abcdef"), 127);
    const QString chinese127 = repeated(Chinese, 127);
    QTest::newRow("127 Latin characters")
        << true << (QStringLiteral("[terraquill]\ngg=") + latin127).toUtf8() << tq << gg << latin127;
    QTest::newRow("128 Latin characters")
        << true
        << (QStringLiteral("[terraquill]\ngg=") + repeated(QStringLiteral("0123456789abcdef"), 128)).toUtf8()
        << tq << gg << latin127;
    QTest::newRow("300 Latin characters")
        << true
        << (QStringLiteral("[terraquill]\ngg=") + repeated(QStringLiteral("0123456789abcdef"), 300)).toUtf8()
        << tq << gg << latin127;
    // The limit counts UTF-16 units after decoding, not bytes in the file: these 127 characters
    // take 381 bytes in UTF-8 and must not be cut.
    QTest::newRow("127 Chinese characters")
        << true << (QStringLiteral("[terraquill]\ngg=") + chinese127 + QStringLiteral("\n")).toUtf8() << tq
        << gg << chinese127;
    QTest::newRow("128 Chinese characters")
        << true
        << (QStringLiteral("[terraquill]\ngg=") + repeated(Chinese, 128) + QStringLiteral("\n")).toUtf8()
        << tq << gg << chinese127;
    QTest::newRow("128 Chinese characters, UTF-16LE")
        << true << utf16Bytes(QStringLiteral("[terraquill]\r\ngg=") + repeated(Chinese, 128), false) << tq
        << gg << chinese127;
    // 256 bytes in the file decode to 128 characters, of which 127 remain.
    QTest::newRow("128 Chinese characters, GBK")
        << true << QByteArray("[terraquill]\ngg=") + repeatedBytes("\xBA\xBA", 128) << tq << gg
        << QString(127, QChar(u'汉'));
    // The quoted value is 129 characters long in the file. Cutting first would leave the opening
    // quote and 126 characters with no closing quote to pair it with.
    QTest::newRow("cut after removing quotes")
        << true << (QStringLiteral("[terraquill]\ngg=\"") + latin127 + QStringLiteral("\"\n")).toUtf8() << tq
        << gg << latin127;

    // A NUL ends the value, as the platform reader copies it out as a C string
    QTest::newRow("NUL inside a value")
        << true << QByteArray("[terraquill]\ncx_ver=1.0") + '\0' + ".3\ncx_dl=x\n"
        << tq << QStringLiteral("cx_ver") << QStringLiteral("1.0");
    // The quotes are removed before the value is ended at the NUL. The other way round, the cut
    // would take the closing quote away and the result would keep its opening one.
    QTest::newRow("NUL inside a quoted value")
        << true << QByteArray("[terraquill]\ncx_ver=\"1.0") + '\0' + ".3\"\n"
        << tq << QStringLiteral("cx_ver") << QStringLiteral("1.0");
    QTest::newRow("NUL first") << true << QByteArray("[terraquill]\ngg=") + '\0' + "abc\n"
                               << tq << gg << QString();
    // In UTF-16 the high byte of each Latin character is zero as well, so only a whole zero unit
    // may end the value.
    QTest::newRow("NUL in a UTF-16 value")
        << true
        << utf16Bytes(QStringLiteral("[terraquill]\r\ngg=汉化") + QChar(u'\0') + QStringLiteral("补丁\r\n"),
                      false)
        << tq << gg << QStringLiteral("汉化");

    // Line ends
    QTest::newRow("CRLF") << true << QByteArray("[terraquill]\r\na=1\r\ngg=crlf\r\nb=2\r\n") << tq << gg
                          << QStringLiteral("crlf");
    QTest::newRow("LF") << true << QByteArray("[terraquill]\na=1\ngg=lf\nb=2\n") << tq << gg
                        << QStringLiteral("lf");
    QTest::newRow("CR") << true << QByteArray("[terraquill]\ra=1\rgg=cr\rb=2\r") << tq << gg
                        << QStringLiteral("cr");
    // The \n\r in the middle is two line ends with an empty line between them, which must not
    // disturb the heading that follows.
    QTest::newRow("mixed line ends") << true << QByteArray("[other]\rgg=no\n\r[terraquill]\r\ngg=mixed\r")
                                     << tq << gg << QStringLiteral("mixed");
    QTest::newRow("last line without line break")
        << true << QByteArray("[terraquill]\na=1\ngg=last") << tq << gg << QStringLiteral("last");

    // The host's properties file with a section line put in front of it
    const QByteArray properties = "[Version]\r\n"
                                  "#Build information\n"
                                  "#Mon Mar 04 10:12:00 CST 2024\n"
                                  "org.kestova.terraquill.version=2.4.1\n"
                                  "org.kestova.terraquill.build=20240304101200\n";
    // The lines starting with # are no INI comments, but they hold no equals sign and so are
    // passed over. The dots are an ordinary part of the key.
    QTest::newRow("properties version")
        << true << properties << QStringLiteral("Version") << QStringLiteral("org.kestova.terraquill.version")
        << QStringLiteral("2.4.1");
    QTest::newRow("properties build")
        << true << properties << QStringLiteral("Version") << QStringLiteral("org.kestova.terraquill.build")
        << QStringLiteral("20240304101200");
}

void TestIniReader::readsValue()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    // Removed with its content at the end of the row, so no row sees a file left by another.
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tq.ini"));
    if (exists)
        QVERIFY(writeFile(path, content));

    QCOMPARE(profile_value(section, key, path), expected);
}

// Takes one path through missing, written, rewritten and removed. The steps build on each other,
// so their order matters.
void TestIniReader::seesRewrittenFile()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("org.kestova.terraquill.properties"));
    const QString section = QStringLiteral("Version");
    const QString key = QStringLiteral("org.kestova.terraquill.build");

    QCOMPARE(profile_value(section, key, path), QString());

    QVERIFY(writeFile(path, "[Version]\norg.kestova.terraquill.build=20240101000000\n"));
    QCOMPARE(profile_value(section, key, path), QStringLiteral("20240101000000"));
    // A second read of the unchanged file must give the same answer as the first.
    QCOMPARE(profile_value(section, key, path), QStringLiteral("20240101000000"));

    // Same length and same second: only reading the file again can tell the difference.
    QVERIFY(writeFile(path, "[Version]\norg.kestova.terraquill.build=20240202000000\n"));
    QCOMPARE(profile_value(section, key, path), QStringLiteral("20240202000000"));

    // Once the file is gone the value must be empty again, not the last one read.
    QVERIFY(QFile::remove(path));
    QCOMPARE(profile_value(section, key, path), QString());
}

TQCN_TEST_GUILESS_MAIN(TestIniReader)
#include "tst_inireader.moc"
