/*
 * Builds a fixed-size dialog that shows three captioned pictures in a row. The constructor does
 * all the work: it sets up the window, calls addCode once per picture, and centres the result on
 * the screen.
 */
#include "app/Form2.h"

#include "ui/Fonts.h"
#include "ui/Twips.h"
#include "ui/WindowParts.h"

#include <QGroupBox>
#include <QIcon>
#include <QLabel>

namespace {

void addCode(QWidget* dialog, int index, int frameLeft, const QString& caption, const QString& picture)
{
    // The dialog owns the frame and the frame owns the image, so nothing here needs deleting.
    auto* frame = new QGroupBox(caption, dialog);
    frame->setObjectName(QStringLiteral("Frame%1").arg(index));
    frame->setGeometry(Twips::rect(frameLeft, 120, 3975, 4095));
    frame->setFocusPolicy(Qt::NoFocus);
    auto* image = new QLabel(frame);
    image->setObjectName(QStringLiteral("Image%1").arg(index));
    image->setGeometry(Twips::rect(120, 240, 3750, 3750));
    image->setPixmap(QPixmap(picture));
}

} // namespace

Form2::Form2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("赞助我们"));
    // No icon of its own: without this the dialog would borrow the main window's.
    setWindowIcon(QIcon());
    setFont(Fonts::standard());
    // Leaves a margin of 120 on the right and below: the third frame ends at 8520 + 3975 = 12495,
    // and the frames reach down to 120 + 4095 = 4215.
    setFixedSize(Twips::toPx(12615), Twips::toPx(4335));
    setSizeGripEnabled(false);
    addCode(this, 1, 120, QStringLiteral("支付宝"), QStringLiteral(":/pictures/qr-alipay.jpg"));
    addCode(this, 2, 4320, QStringLiteral("ＱＱ"), QStringLiteral(":/pictures/qr-qq.jpg"));
    addCode(this, 3, 8520, QStringLiteral("微信"), QStringLiteral(":/pictures/qr-wechat.jpg"));

    WindowParts::centreOnScreen(this);
}
