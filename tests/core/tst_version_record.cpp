// The version record that CMake writes from the project version, as the Windows executable
// carries it: numbers, string form, names and file name agree with what the program shows.
#include "core/AppInfo.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

QString recordText()
{
    QFile file(QStringLiteral(TQCN_VERSION_RC));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The value of one VALUE "name", "value" line of the string table; empty when there is none.
QString stringValue(const QString& record, const QString& name)
{
    const QRegularExpression line(
        QStringLiteral("VALUE \"%1\", \"([^\"]*)\"").arg(QRegularExpression::escape(name)));
    return line.match(record).captured(1);
}

} // namespace

class TestVersionRecord : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void numbersFollowTheProjectVersion()
    {
        const QString record = recordText();
        QVERIFY(!record.isEmpty());
        // The project's version is major.minor.patch; the record puts the patch, the revision,
        // in the fourth field.
        const QStringList parts = QStringLiteral(TQCN_PROJECT_VERSION).split(u'.');
        QCOMPARE(parts.size(), 3);
        const QString numbers = QStringLiteral("%1,%2,0,%3").arg(parts[0], parts[1], parts[2]);
        QVERIFY(record.contains(QStringLiteral(" FILEVERSION ") + numbers + u'\n'));
        QVERIFY(record.contains(QStringLiteral(" PRODUCTVERSION ") + numbers + u'\n'));
        QCOMPARE(AppInfo::ownVersionText(), QStringLiteral(TQCN_PROJECT_VERSION));
    }

    void fields_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        const QString title = QStringLiteral("TerraQuill汉化更新程序");
        // Major, minor in two digits, revision in four: 1.0.3 gives "1.00.0003".
        const QStringList parts = QStringLiteral(TQCN_PROJECT_VERSION).split(u'.');
        const QString text = parts.value(0) + u'.' + parts.value(1).rightJustified(2, u'0') + u'.' +
                             parts.value(2).rightJustified(4, u'0');
        QTest::newRow("file version") << "FileVersion" << text;
        QTest::newRow("product version") << "ProductVersion" << text;
        QTest::newRow("file description") << "FileDescription" << title;
        QTest::newRow("product name") << "ProductName" << title;
        QTest::newRow("internal name") << "InternalName" << title;
        QTest::newRow("file name") << "OriginalFilename" << title + QStringLiteral(".exe");
    }
    void fields()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QCOMPARE(stringValue(recordText(), name), value);
        QCOMPARE(AppInfo::programTitle(), QStringLiteral("TerraQuill汉化更新程序"));
    }

    void chineseUnicodeTable()
    {
        const QString record = recordText();
        QVERIFY(record.contains(QStringLiteral("BLOCK \"080404b0\"")));
        QVERIFY(record.contains(QStringLiteral("VALUE \"Translation\", 0x804, 1200")));
        QVERIFY(record.contains(QStringLiteral("#pragma code_page(65001)")));
        QVERIFY(!record.contains(u'@'));
    }
};

TQCN_TEST_GUILESS_MAIN(TestVersionRecord)
#include "tst_version_record.moc"
