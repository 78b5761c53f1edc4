#include "app/AnnouncementTicker.h"
#include "tests/support/TestMain.h"
#include "ui/AutoSizeLabel.h"
#include "ui/CellText.h"
#include "ui/Fonts.h"

#include <QFontDatabase>
#include <QLabel>
#include <QTest>

namespace {

QString rotatedTimes(QString text, int times)
{
    for (int i = 0; i < times; ++i)
        text = AnnouncementTicker::rotated(text);
    return text;
}

} // namespace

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

    // A font with the cells of "宋体" 9 point (half-width Latin, full-width Chinese) gives the
    // 6/12 px rule; a proportional one gives what its glyphs need, whatever the cells say.
    void measuredWidth_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width"); // -1: not the cell rule, only as wide as the text is drawn
        const QString cells = QStringLiteral("WenQuanYi Zen Hei Mono");
        const QString proportional = QStringLiteral("DejaVu Sans");
        QTest::newRow("cells: empty") << cells << "" << 0;
        QTest::newRow("cells: version") << cells << "00.00.00" << 48;
        QTest::newRow("cells: chinese") << cells << "公告：" << 36;
        QTest::newRow("cells: mixed") << cells << "TQ官网" << 36;
        QTest::newRow("cells: build") << cells << "2.4.1(20261120093000)" << 126;
        QTest::newRow("proportional: build") << proportional << "2.4.1(20261120093000)" << -1;
        QTest::newRow("proportional: address") << proportional << "tqcn-project.org" << -1;
        QTest::newRow("proportional: wide letters") << proportional << "WWWMMM" << -1;
    }
    void measuredWidth()
    {
        QFETCH(QString, family);
        QFETCH(QString, text);
        QFETCH(int, width);
        if (!QFontDatabase::families().contains(family))
            QSKIP("font not installed (tools/install-deps.sh installs it)");
        QFont font(family);
        font.setPixelSize(12);
        font.setKerning(false);
        const int measured = AutoSizeLabel::widthPx(font, text);
        if (width >= 0) {
            QCOMPARE(measured, width);
            QCOMPARE(measured, CellText::widthPx(text));
        } else {
            QVERIFY(measured >= QFontMetrics(font).horizontalAdvance(text));
            QVERIFY2(measured != CellText::widthPx(text), "a proportional font does not keep to the cells");
        }
    }

    // The announcement line on a window: the caption is the only state, so a new caption set
    // in the middle of scrolling replaces the rotated text and is taken from its first character.
    void tickerOnTheLine_data()
    {
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QList<int>>("ticksAfter");
        QTest::addColumn<QString>("shown");
        QString longA;
        QString longB;
        for (int i = 0; i < 8; ++i) {
            longA += QStringLiteral("汉化公告第%1条。").arg(i);
            longB += QStringLiteral("新的公告内容%1！").arg(i);
        }
        QTest::newRow("fits and stays") << QStringList{"短公告"} << QList<int>{4} << "短公告";
        QTest::newRow("too long, moves one character a tick")
            << QStringList{longA} << QList<int>{3} << rotatedTimes(longA, 3);
        QTest::newRow("back to its start after n ticks")
            << QStringList{longA} << QList<int>{int(longA.size())} << longA;
        QTest::newRow("new caption mid-scroll starts from its first character")
            << QStringList{longA, longB} << QList<int>{5, 1} << rotatedTimes(longB, 1);
        QTest::newRow("new short caption mid-scroll stays")
            << QStringList{longA, "正在获取公告..."} << QList<int>{5, 3} << "正在获取公告...";
        QTest::newRow("empty stays") << QStringList{""} << QList<int>{2} << "";
    }
    void tickerOnTheLine()
    {
        QFETCH(QStringList, captions);
        QFETCH(QList<int>, ticksAfter);
        QFETCH(QString, shown);
        QWidget window;
        window.setFont(Fonts::standard());
        window.setFixedSize(500, 414);
        QLabel label(&window);
        AutoSizeLabel::prepare(&label);
        label.move(40, 152);
        const int outerWidth = 504;
        for (qsizetype i = 0; i < captions.size(); ++i) {
            AutoSizeLabel::setCaption(&label, captions[i]);
            for (int t = 0; t < ticksAfter[i]; ++t) {
                AnnouncementTicker::tick(&label, outerWidth);
                // The width is always that of the text shown, so a text that moved goes on moving.
                QCOMPARE(label.width(), AutoSizeLabel::widthPx(label.font(), label.text()));
            }
        }
        QCOMPARE(label.text(), shown);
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
            QCOMPARE(AutoSizeLabel::widthPx(Fonts::standard(), shown),
                     AutoSizeLabel::widthPx(Fonts::standard(), text));
        }
    }
};

TQCN_TEST_MAIN(TestTicker)
#include "tst_ticker.moc"
