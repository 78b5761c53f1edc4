// The path rules that keep every extracted member under the destination.
#include "extract/tool/MemberPath.h"

#include <QTest>

class TestMemberPath : public QObject
{
    Q_OBJECT

private slots:
    void acceptsRelativeNames_data();
    void acceptsRelativeNames();
    void refusesNamesReachingOutside_data();
    void refusesNamesReachingOutside();
};

void TestMemberPath::acceptsRelativeNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("root file") << QByteArray("org.kestova.terraquill.properties")
                               << QByteArray("org.kestova.terraquill.properties");
    QTest::newRow("nested") << QByteArray("lib/TQCore.jar") << QByteArray("lib/TQCore.jar");
    QTest::newRow("folder entry") << QByteArray("lib/fonts/") << QByteArray("lib/fonts");
    QTest::newRow("backslashes") << QByteArray("lib\\fonts\\a.ttf") << QByteArray("lib/fonts/a.ttf");
    QTest::newRow("dot elements and doubled separators")
        << QByteArray("./lib//./a.txt") << QByteArray("lib/a.txt");
    QTest::newRow("dots inside names") << QByteArray("a..b/..c/d..") << QByteArray("a..b/..c/d..");
    QTest::newRow("blanks and Chinese")
        << QByteArray("汉化 文件/说明 1.txt") << QByteArray("汉化 文件/说明 1.txt");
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
    QTest::newRow("parent at the end") << QByteArray("a/..") << QStringLiteral("\"..\"");
    QTest::newRow("backslash parent") << QByteArray("a\\..\\..\\x") << QStringLiteral("\"..\"");
    QTest::newRow("mixed separators") << QByteArray("a/..\\x") << QStringLiteral("\"..\"");
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << QStringLiteral("绝对路径");
    QTest::newRow("absolute backslash") << QByteArray("\\Windows\\x.dll") << QStringLiteral("绝对路径");
    QTest::newRow("UNC") << QByteArray("\\\\server\\share\\x") << QStringLiteral("UNC");
    QTest::newRow("UNC slashes") << QByteArray("//server/share/x") << QStringLiteral("UNC");
    QTest::newRow("drive") << QByteArray("C:/x") << QStringLiteral("盘符");
    QTest::newRow("drive backslash") << QByteArray("c:\\x") << QStringLiteral("盘符");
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

    QVERIFY2(!result.has_value(), result ? result->c_str() : "");
    QVERIFY2(QString::fromStdString(refusal).contains(reason), refusal.c_str());
}

QTEST_APPLESS_MAIN(TestMemberPath)
#include "tst_member_path.moc"
