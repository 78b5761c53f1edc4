// Which addresses go to the browser, and in what form.
#include "platform/Browser.h"
#include "tests/support/BrowserCatcher.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/TestMain.h"

#include <QDesktopServices>
#include <QTest>
#include <QWidget>

// Runs each address through webAddress, isWebAddress and open, and checks that the three agree. An
// address is either handed over once in encoded form or refused with one message.
class TestBrowser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Qt passes URLs of these schemes to the catcher instead of the desktop. The schemes that
        // must be refused are registered too, so that one let through by mistake is recorded
        // rather than opened.
        for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ftp"),
                                      QStringLiteral("file"), QStringLiteral("javascript")})
            QDesktopServices::setUrlHandler(scheme, &m_catcher, "open");
    }
    // Runs before every data row, so the count of opened addresses starts at zero for each.
    void init() { m_catcher.opened.clear(); }

    // Every address a browser's address bar takes goes on, percent-encoded where it must be.
    void webAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("handedOver"); // empty: refused
        QTest::newRow("plain") << "https://www.mcbbs.example/thread-1.html"
                               << QByteArray("https://www.mcbbs.example/thread-1.html");
        QTest::newRow("blank in the path")
            << "https://pan.example/s/tq cn 2.4" << QByteArray("https://pan.example/s/tq%20cn%202.4");
        QTest::newRow("bar in the query")
            << "http://dl.example/get?f=a|b" << QByteArray("http://dl.example/get?f=a%7Cb");
        QTest::newRow("braces") << "http://dl.example/{id}/x" << QByteArray("http://dl.example/%7Bid%7D/x");
        QTest::newRow("Chinese path")
            << "https://dl.example/汉化" << QByteArray("https://dl.example/%E6%B1%89%E5%8C%96");
        // The percent sign must not be encoded again, which would turn %20 into %2520.
        QTest::newRow("already encoded stays")
            << "https://dl.example/a%20b" << QByteArray("https://dl.example/a%20b");
        QTest::newRow("blanks around it")
            << "  https://dl.example/x \t" << QByteArray("https://dl.example/x");
        // The scheme is compared without regard to case and handed over in lower case.
        QTest::newRow("upper-case scheme") << "HTTPS://dl.example/x" << QByteArray("https://dl.example/x");
        QTest::newRow("empty") << "" << QByteArray();
        QTest::newRow("ftp") << "ftp://dl.example/x" << QByteArray();
        QTest::newRow("file") << "file:///etc/passwd" << QByteArray();
        QTest::newRow("script") << "javascript:alert(1)" << QByteArray();
        QTest::newRow("no host") << "http:///x" << QByteArray();
        QTest::newRow("no scheme") << "www.mcbbs.example/x" << QByteArray();
        QTest::newRow("words") << "正在获取版本..." << QByteArray();
    }
    void webAddress()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, handedOver);
        QCOMPARE(Browser::webAddress(address).toEncoded(), handedOver);
        QCOMPARE(Browser::isWebAddress(address), !handedOver.isEmpty());

        QWidget window;
        // Must exist before open() is called, since a refusal puts up a message that it has to
        // answer and record.
        ModalAnswerer answerer;
        QCOMPARE(Browser::open(&window, address), !handedOver.isEmpty());
        // A refusal opens nothing and shows exactly one message; an accepted address is opened
        // once, without any message.
        if (handedOver.isEmpty()) {
            QCOMPARE(m_catcher.opened, QList<QUrl>());
            QCOMPARE(answerer.texts().size(), 1);
            QVERIFY2(answerer.texts().first().contains(QStringLiteral("不是 http 或 https 网址")),
                     qPrintable(answerer.texts().first()));
        } else {
            QCOMPARE(m_catcher.opened.size(), 1);
            QCOMPARE(m_catcher.opened.first().toEncoded(), handedOver);
            QCOMPARE(answerer.texts(), QStringList());
        }
    }

private:
    // The URL handlers point to this object, so it has to live as long as addresses are being
    // opened.
    BrowserCatcher m_catcher;
};

TQCN_TEST_MAIN(TestBrowser)
#include "tst_browser.moc"
