#include "app/AnnouncementTicker.h"
#include "ui/CellText.h"

#include <QTest>

class TestTicker : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cellWidth_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("version") << "00.00.00" << 48;
        QTest::newRow("chinese") << "公告：" << 36;
        QTest::newRow("mixed") << "TQ官网" << 36;
        QTest::newRow("full-width letters") << "ＴＱ" << 24;
    }
    void cellWidth()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QCOMPARE(CellText::widthPx(text), width);
    }

    void reachesEdge_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("outer");
        QTest::addColumn<bool>("moves");
        QTest::newRow("fits") << 40 << 100 << 500 << false;
        QTest::newRow("one short of the edge") << 40 << 459 << 500 << false;
        QTest::newRow("exactly reaches") << 40 << 460 << 500 << true;
        QTest::newRow("beyond") << 40 << 900 << 500 << true;
        QTest::newRow("past client area, short of outer edge") << 40 << 461 << 504 << false;
    }
    void reachesEdge()
    {
        QFETCH(int, left);
        QFETCH(int, width);
        QFETCH(int, outer);
        QFETCH(bool, moves);
        QCOMPARE(AnnouncementTicker::reachesEdge(left, width, outer), moves);
    }

    void rotated_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("once");
        QTest::newRow("empty stays") << ""
                                     << "";
        QTest::newRow("one character stays") << "无"
                                             << "无";
        QTest::newRow("latin") << "abc"
                               << "bca";
        QTest::newRow("chinese, no separator added") << "公告内容"
                                                     << "告内容公";
    }
    void rotated()
    {
        QFETCH(QString, text);
        QFETCH(QString, once);
        QCOMPARE(AnnouncementTicker::rotated(text), once);
    }

    void cyclesAfterNSteps()
    {
        const QString text = QStringLiteral("汉化更新 v1.2 已发布，欢迎体验！");
        QString shown = text;
        for (int i = 1; i <= text.size(); ++i) {
            shown = AnnouncementTicker::rotated(shown);
            QCOMPARE(shown == text, i == text.size());
            QCOMPARE(CellText::widthPx(shown), CellText::widthPx(text));
        }
    }
};

QTEST_GUILESS_MAIN(TestTicker)
#include "tst_ticker.moc"
