// The sponsor dialog, opened from the main window's "赞助我们" the way a user does.
#include "app/Form1.h"
#include "app/Form2.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

struct Seen
{
    QString title;
    QSize size;
    bool fixed = false;
    Qt::WindowFlags flags;
    bool hasIcon = true;
    QStringList captions;
    QList<QRect> frames;
    QList<QImage> pictures;
};

// Clicks "赞助我们", records the modal sponsor dialog once it is up, then closes it.
Seen openAndClose(Form1& window)
{
    Seen seen;
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<Form2*>(QApplication::activeModalWidget()) != nullptr);
        auto* dialog = qobject_cast<Form2*>(QApplication::activeModalWidget());
        seen.title = dialog->windowTitle();
        seen.size = dialog->size();
        seen.fixed = dialog->minimumSize() == dialog->maximumSize();
        seen.flags = dialog->windowFlags();
        seen.hasIcon = !dialog->windowIcon().isNull();
        for (int i = 1; i <= 3; ++i) {
            const auto* frame = dialog->findChild<QGroupBox*>(QStringLiteral("Frame%1").arg(i));
            const auto* image = dialog->findChild<QLabel*>(QStringLiteral("Image%1").arg(i));
            seen.captions << frame->title();
            seen.frames << frame->geometry();
            seen.pictures << image->pixmap().toImage();
        }
        dialog->close();
    });
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("Command4")), Qt::LeftButton);
    return seen;
}

} // namespace

class TestForm2 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qputenv("TQCN_UPDATE_URL", "http://127.0.0.1:9"); }

    void opensTwiceWithTheSamePictures()
    {
        FakeInstallation install;
        Form1 window(install.folder());
        QVERIFY(window.load());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const Seen first = openAndClose(window);
        QCOMPARE(first.title, QStringLiteral("赞助我们"));
        QCOMPARE(first.size, QSize(841, 289));
        QVERIFY(first.fixed);
        QVERIFY(!(first.flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(first.flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(first.flags & Qt::WindowCloseButtonHint);
        // The main window has its icon; the sponsor dialog has none of its own, nor borrows it.
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(!first.hasIcon);
        QCOMPARE(first.captions,
                 (QStringList{QStringLiteral("支付宝"), QStringLiteral("ＱＱ"), QStringLiteral("微信")}));
        QCOMPARE(first.frames,
                 (QList<QRect>{QRect(8, 8, 265, 273), QRect(288, 8, 265, 273), QRect(568, 8, 265, 273)}));
        for (const QImage& picture : first.pictures)
            QCOMPARE(picture.size(), QSize(250, 250));
        QVERIFY(first.pictures[0] != first.pictures[1]);
        QVERIFY(first.pictures[1] != first.pictures[2]);

        // Closing the dialog discards it; the next opening builds it afresh with the same pictures.
        QTRY_VERIFY(window.findChildren<Form2*>().isEmpty());
        const Seen second = openAndClose(window);
        QCOMPARE(second.pictures, first.pictures);
        QVERIFY(window.isVisible());
    }
};

TQCN_TEST_MAIN(TestForm2)
#include "tst_form2.moc"
