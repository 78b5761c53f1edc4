// The main window's auto-size labels hold their whole text in whatever font the machine has: each
// is as wide as its text is drawn, at 1x and at 2x, and none runs into its neighbour or out of
// its frame. The test runs once with the fonts at hand and once (see CMakeLists.txt) with a
// font set that offers no font with the cells of "宋体".
#include "app/Form1.h"
#include "platform/ChineseCodePage.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"
#include "ui/AutoSizeLabel.h"
#include "ui/Fonts.h"

#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStringEncoder>
#include <QTest>

#include <memory>

namespace {

const char* const autoSizeLabels[] = {"Label14", "Label15", "Label1",  "Label2",  "Label3",
                                      "Label4",  "Label5",  "Label12", "Label13", "Label7",
                                      "Label8",  "Label9",  "Label10", "Label11"};

// Labels on one line of a frame, left to right: each must end before the next begins.
const QList<QStringList> lines = {
    {"Label14", "Label15"},
    {"Label2", "Label3"},
    {"Label4", "Label5"},
    {"Label12", "Label13"},
    {"Label7", "Label8", "Label9", "Label10", "Label11"},
};

struct Ink
{
    bool any = false;
    QRectF box; // in the label's coordinates (logical pixels)
};

// Draws the label's text the way the label does, in a copy with room to spare, and finds where
// the ink lands.
Ink inkOf(const QLabel& label, qreal ratio)
{
    QLabel copy;
    copy.setFont(label.font());
    copy.setTextFormat(label.textFormat());
    copy.setAlignment(label.alignment());
    copy.setText(label.text());
    copy.resize(label.width() + 60, label.height());
    QImage image(copy.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    copy.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);

    Ink ink;
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0)
        return ink;
    ink.any = true;
    ink.box = QRectF(left / ratio, top / ratio, (right + 1 - left) / ratio, (bottom + 1 - top) / ratio);
    return ink;
}

QByteArray manifest()
{
    const QString text = QStringLiteral("[terraquill]\r\ngg=新版汉化已发布，欢迎更新\r\n"
                                        "tq_cn_ver=2.4.1-cn3\r\ntq_cn_build=20261201120000\r\n"
                                        "cx_ver=1.0.10\r\ncx_dl=http://127.0.0.1:9/u\r\n");
    return ChineseCodePage::encode(text);
}

} // namespace

class TestForm1Labels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Without any Chinese font the labels measure boxes, not text: that says nothing of the
        // window, so the missing font set is named instead.
        if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
            QFAIL("no Chinese font is installed here (Debian: fonts-wqy-zenhei, fonts-noto-cjk)");
        QVERIFY(m_install.isValid());
        QVERIFY(m_server.listen());
        m_server.serveBytes(QStringLiteral("/tq.ini"), manifest());
        qputenv("TQCN_UPDATE_URL", m_server.url(QStringLiteral("/")).toString().toUtf8());
        m_window = std::make_unique<Form1>(m_install.folder());
        QVERIFY(m_window->load());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // The longest texts the labels get: the host build from the probe, the manifest's values.
        QTRY_COMPARE_WITH_TIMEOUT(label("Label3")->text(), QStringLiteral("2.4.1(20261120093000)"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(label("Label5")->text(), QStringLiteral("2.4.1-cn3(20261201120000)"),
                                  10000);
        QCOMPARE(label("Label10")->text(), QStringLiteral("1.0.10"));
        qInfo("standard font: %s", qPrintable(Fonts::standardFamily()));
    }
    void cleanupTestCase() { m_window.reset(); }

    void textIsNotCut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qreal>("ratio");
        for (const qreal ratio : {1.0, 2.0}) {
            for (const char* name : autoSizeLabels)
                QTest::addRow("%s at %gx", name, ratio) << QString::fromLatin1(name) << ratio;
        }
    }
    void textIsNotCut()
    {
        QFETCH(QString, name);
        QFETCH(qreal, ratio);
        const QLabel* shown = label(name);
        QVERIFY(shown);
        QCOMPARE(shown->width(), AutoSizeLabel::widthPx(shown->font(), shown->text()));
        const Ink ink = inkOf(*shown, ratio);
        QVERIFY2(ink.any, qPrintable(shown->text()));
        const QString where = QStringLiteral("%1 \"%2\": ink %3..%4 x %5..%6, label %7 x %8")
                                  .arg(name, shown->text())
                                  .arg(ink.box.left())
                                  .arg(ink.box.right())
                                  .arg(ink.box.top())
                                  .arg(ink.box.bottom())
                                  .arg(shown->width())
                                  .arg(shown->height());
        QVERIFY2(ink.box.left() >= 0 && ink.box.right() <= shown->width(), qPrintable(where));
        QVERIFY2(ink.box.top() >= 0 && ink.box.bottom() <= shown->height(), qPrintable(where));
    }

    void labelsKeepToTheirPlace_data()
    {
        QTest::addColumn<QStringList>("line");
        for (const QStringList& line : lines)
            QTest::newRow(qPrintable(line.join(u' '))) << line;
    }
    void labelsKeepToTheirPlace()
    {
        QFETCH(QStringList, line);
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QLabel* current = label(line[i]);
            // Inside the window (the frames reach past its right edge, so the window is the
            // limit); the announcement is short here, a long one scrolls through the edge.
            QVERIFY2(current->mapTo(m_window.get(), QPoint(current->width(), 0)).x() <= m_window->width(),
                     qPrintable(line[i]));
            if (i + 1 < line.size())
                QVERIFY2(current->geometry().right() < label(line[i + 1])->x(),
                         qPrintable(line[i] + QStringLiteral(" runs into ") + line[i + 1]));
        }
    }

    // The two version values end before the first button of their frame.
    void versionsEndBeforeTheButtons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("installed version") << "Label3";
        QTest::newRow("latest localization") << "Label5";
    }
    void versionsEndBeforeTheButtons()
    {
        QFETCH(QString, name);
        const QLabel* value = label(name);
        const auto* button = m_window->findChild<QWidget*>(QStringLiteral("Command2"));
        QVERIFY(value && button && value->parentWidget() == button->parentWidget());
        QVERIFY2(value->geometry().right() < button->x(),
                 qPrintable(QStringLiteral("%1 \"%2\" ends at %3, 更新汉化 begins at %4 (font %5)")
                                .arg(name, value->text())
                                .arg(value->geometry().right())
                                .arg(button->x())
                                .arg(value->font().family())));
    }

private:
    QLabel* label(const QString& name) const { return m_window->findChild<QLabel*>(name); }
    QLabel* label(const char* name) const { return label(QString::fromLatin1(name)); }

    FakeInstallation m_install;
    TestHttpServer m_server;
    std::unique_ptr<Form1> m_window;
};

TQCN_TEST_MAIN(TestForm1Labels)
#include "tst_form1_labels.moc"
