// The path rules that keep every extracted member under the destination.
#include "extract/tool/MemberPath.h"
#include "tests/support/TestMain.h"

#include <QTest>

// Runs member names through tables of inputs and expected results. `memberPath` must turn a stored
// name into a relative path with forward slashes or refuse it with a reason, `decodeMemberName`
// must turn stored bytes into UTF-8 text, and `printableName` must make raw bytes fit to show. Qt
// Test pairs each slot with its `_data` twin by name, calls the twin first to fill the table, then
// runs the slot once per row. The class has no fields, so no row depends on another.
class TestMemberPath : public QObject
{
    Q_OBJECT

private slots:
    void acceptsRelativeNames_data();
    void acceptsRelativeNames();
    void refusesNamesReachingOutside_data();
    void refusesNamesReachingOutside();
    void decodesStoredNames_data();
    void decodesStoredNames();
    void printsNamesReadably_data();
    void printsNamesReadably();
};

void TestMemberPath::acceptsRelativeNames_data()
{
    // QFETCH finds a column by this name and its exact type, so renaming or retyping one means
    // changing the test function too.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("root file") << QByteArray("org.kestova.terraquill.properties")
                               << QByteArray("org.kestova.terraquill.properties");
    QTest::newRow("nested") << QByteArray("lib/TQCore.jar") << QByteArray("lib/TQCore.jar");
    QTest::newRow("folder entry") << QByteArray("lib/fonts/") << QByteArray("lib/fonts");
    QTest::newRow("backslashes") << QByteArray("lib\\fonts\\a.ttf") << QByteArray("lib/fonts/a.ttf");
    // Splits into ".", "lib", "", "." and "a.txt"; dropping the "." and empty elements leaves
    // lib/a.txt.
    QTest::newRow("dot elements and doubled separators")
        << QByteArray("./lib//./a.txt") << QByteArray("lib/a.txt");
    // Two dots are refused only as a whole element, not as part of a longer name.
    QTest::newRow("dots inside names") << QByteArray("a..b/..c/d..") << QByteArray("a..b/..c/d..");
    QTest::newRow("blanks and Chinese")
        << QByteArray("汉化 文件/说明 1.txt") << QByteArray("汉化 文件/说明 1.txt");
    // Nothing is left once "." is dropped, yet this is accepted: an empty path differs from no
    // result, and the empty name below is refused.
    QTest::newRow("destination itself") << QByteArray("./") << QByteArray("");
}

void TestMemberPath::acceptsRelativeNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, path);

    std::string refusal;
    const std::optional<std::string> result = tqcn_extract::memberPath(name.toStdString(), &refusal);

    QVERIFY2(result.has_value(), refusal.c_str());
    QCOMPARE(QByteArray::fromStdString(*result), path);
}

void TestMemberPath::refusesNamesReachingOutside_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << QByteArray("") << QStringLiteral("为空");
    QTest::newRow("parent") << QByteArray("../x") << QStringLiteral("\"..\"");
    QTest::newRow("parent alone") << QByteArray("..") << QStringLiteral("\"..\"");
    QTest::newRow("parent inside") << QByteArray("a/b/../../../x") << QStringLiteral("\"..\"");
    // This would resolve to the destination itself, yet it is refused: ".." is never resolved,
    // wherever it stands.
    QTest::newRow("parent at the end") << QByteArray("a/..") << QStringLiteral("\"..\"");
    QTest::newRow("backslash parent") << QByteArray("a\\..\\..\\x") << QStringLiteral("\"..\"");
    QTest::newRow("mixed separators") << QByteArray("a/..\\x") << QStringLiteral("\"..\"");
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << QStringLiteral("绝对路径");
    QTest::newRow("absolute backslash") << QByteArray("\\Windows\\x.dll") << QStringLiteral("绝对路径");
    // Also begins with a separator, but the reason must name UNC, not just an absolute path.
    QTest::newRow("UNC") << QByteArray("\\\\server\\share\\x") << QStringLiteral("UNC");
    QTest::newRow("UNC slashes") << QByteArray("//server/share/x") << QStringLiteral("UNC");
    QTest::newRow("drive") << QByteArray("C:/x") << QStringLiteral("盘符");
    QTest::newRow("drive backslash") << QByteArray("c:\\x") << QStringLiteral("盘符");
    // No separator follows the colon, so a check for ":/" or ":\" alone would let this through.
    QTest::newRow("drive relative") << QByteArray("D:x") << QStringLiteral("盘符");
    QTest::newRow("stream") << QByteArray("x.txt:stream") << QStringLiteral("\":\"");
    QTest::newRow("colon in a folder") << QByteArray("a/b:c/x") << QStringLiteral("\":\"");
}

void TestMemberPath::refusesNamesReachingOutside()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, reason);

    std::string refusal;
    const std::optional<std::string> result = tqcn_extract::memberPath(name.toStdString(), &refusal);

    // A passing row has no value, so the message must test `result` before dereferencing it.
    QVERIFY2(!result.has_value(), result ? result->c_str() : "");
    QVERIFY2(QString::fromStdString(refusal).contains(reason), refusal.c_str());
}

void TestMemberPath::decodesStoredNames_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("decodable");
    QTest::addColumn<QString>("decoded");

    QTest::newRow("ASCII") << QByteArray("lib/TQCore.jar") << true << QStringLiteral("lib/TQCore.jar");
    QTest::newRow("UTF-8") << QByteArray("汉化/说明.txt") << true << QStringLiteral("汉化/说明.txt");
    // 0xBA can only continue a UTF-8 character, not begin one, so the bytes are read as GBK.
    QTest::newRow("GBK") << QByteArray("\xba\xba\xbb\xaf/a.txt") << true << QStringLiteral("汉化/a.txt");
    // Well-formed UTF-8 only: these would otherwise pass for UTF-8 and are GBK text instead.
    QTest::newRow("overlong '/' is GBK") << QByteArray("\xc0\xaf") << true << QStringLiteral("蜡");
    // E6 opens a three-byte UTF-8 character, but only 98 follows; E6 98 is a complete GBK pair.
    QTest::newRow("truncated sequence at the end is GBK")
        << QByteArray("a\xe6\x98") << true << QStringLiteral("a鏄");
    // 0x81 cannot begin a UTF-8 character, and as a GBK lead byte it cannot be followed by a
    // blank.
    QTest::newRow("neither") << QByteArray("a\x81 b") << false << QString();
    QTest::newRow("lone lead byte") << QByteArray("a\xff") << false << QString();
}

void TestMemberPath::decodesStoredNames()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, decodable);
    QFETCH(QString, decoded);

    const std::optional<std::string> result = tqcn_extract::decodeMemberName(stored.toStdString());

    // Stops the row on a mismatch, so the text is compared only where decoding was expected to
    // succeed.
    QCOMPARE(result.has_value(), decodable);
    if (result)
        QCOMPARE(QString::fromStdString(*result), decoded);
}

void TestMemberPath::printsNamesReadably_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("printed");

    QTest::newRow("UTF-8 unchanged") << QByteArray("汉化 1.txt") << QStringLiteral("汉化 1.txt");
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // read as one escape.
    QTest::newRow("bytes that are not UTF-8") << QByteArray("a\x81\xff"
                                                            "b")
                                              << QStringLiteral("a\\x81\\xFFb");
    QTest::newRow("control characters") << QByteArray("a\nb\x1b") << QStringLiteral("a\\x0Ab\\x1B");
}

void TestMemberPath::printsNamesReadably()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, printed);

    QCOMPARE(QString::fromStdString(tqcn_extract::printableName(name.toStdString())), printed);
}

TQCN_TEST_APPLESS_MAIN(TestMemberPath)
#include "tst_member_path.moc"
