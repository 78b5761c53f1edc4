/*
 * Checks how the update server's addresses are formed: the default base, an override from the
 * environment, and the manifest and package URLs built on a base. An override counts only if it
 * parses as an http or https URL with a host; otherwise the default base is used. The manifest URL
 * carries a timestamp as its query, so requests made in different seconds have different URLs,
 * while the package URL has no query.
 */
#include "manifest/UpdateServer.h"
#include "tests/support/TestMain.h"

#include <QLocale>
#include <QTest>

class TestUpdateServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultIsHttps() { QCOMPARE(UpdateServer::defaultBase().scheme(), QStringLiteral("https")); }

    void parseOverride_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("http loopback") << "http://127.0.0.1:8080" << true;
        QTest::newRow("https") << "https://example.org/tqcn/" << true;
        QTest::newRow("blanks around") << "  http://127.0.0.1:1  " << true;
        QTest::newRow("ftp") << "ftp://example.org" << false;
        QTest::newRow("file") << "file:///etc" << false;
        QTest::newRow("no scheme") << "example.org" << false;
        QTest::newRow("no host") << "http://" << false;
        QTest::newRow("garbage") << "http://exa mple.org" << false;
    }
    void parseOverride()
    {
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        // A refused override comes back as an empty URL.
        QCOMPARE(!UpdateServer::parseOverride(value).isEmpty(), accepted);
    }

    void environmentOverride()
    {
        // The variable is changed between calls in one process, so base() has to look at it each
        // time. It is unset at the end to leave no override for later tests.
        qputenv("TQCN_UPDATE_URL", "http://127.0.0.1:9/");
        QCOMPARE(UpdateServer::base(), QUrl(QStringLiteral("http://127.0.0.1:9/")));
        qputenv("TQCN_UPDATE_URL", "javascript:alert(1)");
        QCOMPARE(UpdateServer::base(), UpdateServer::defaultBase());
        qunsetenv("TQCN_UPDATE_URL");
        QCOMPARE(UpdateServer::base(), UpdateServer::defaultBase());
    }

    void manifestUrl()
    {
        const QUrl base(QStringLiteral("http://127.0.0.1:8080/"));
        const QUrl url = UpdateServer::manifestUrl(base, QStringLiteral("2026/12/13 14:05:06"));
        // Only the blank is encoded, as %20; slashes and colons may stand in a query as they are.
        QCOMPARE(url.toString(QUrl::FullyEncoded),
                 QStringLiteral("http://127.0.0.1:8080/tq.ini?2026/12/13%2014:05:06"));
        QVERIFY(url.isValid());
        // A regional format with Chinese text still makes a valid URL.
        const QUrl chinese = UpdateServer::manifestUrl(base, QStringLiteral("2026/12/13 下午2:05:06"));
        QVERIFY(chinese.isValid());
        QCOMPARE(chinese.query(QUrl::FullyDecoded), QStringLiteral("2026/12/13 下午2:05:06"));
    }

    void timestampsOfDifferentSecondsDiffer()
    {
        // One second is the smallest step that must show, so a format without seconds would fail
        // in that locale.
        const QDateTime first(QDate(2026, 12, 13), QTime(14, 5, 6));
        for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Chinese, QLocale::China),
                                      QLocale(QLocale::English, QLocale::UnitedStates)}) {
            const QString a = UpdateServer::localTimestamp(first, locale);
            const QString b = UpdateServer::localTimestamp(first.addSecs(1), locale);
            QVERIFY2(a != b, qPrintable(a));
            QVERIFY(a.contains(u' '));
        }
    }

    void packageUrl()
    {
        const QUrl url = UpdateServer::packageUrl(QUrl(QStringLiteral("https://h.example/base")),
                                                  QStringLiteral("1.2.3"), QStringLiteral("20261213"));
        // The base has no trailing slash, yet its last part stays: the path is appended to /base
        // and does not replace it.
        QCOMPARE(url.toString(), QStringLiteral("https://h.example/base/Download/1.2.3/20261213.zip"));
        QVERIFY(url.query().isEmpty());
    }
};

TQCN_TEST_GUILESS_MAIN(TestUpdateServer)
#include "tst_updateserver.moc"
