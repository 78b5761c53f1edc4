/*
 * Creates controls that their parent owns and deletes, and places windows on a screen.
 */
#include "ui/WindowParts.h"

#include "ui/KeyboardButton.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace WindowParts {

QPushButton* button(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* button = new KeyboardButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(geometry);
    return button;
}

QTimer* timer(QObject* parent, const char* name, int intervalMs)
{
    auto* timer = new QTimer(parent);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(intervalMs);
    return timer;
}

void centreOnScreen(QWidget* window)
{
    // A window with a parent is centred on the parent's screen, not on its own.
    const QWidget* owner = window->parentWidget() ? window->parentWidget() : window;
    const QScreen* screen = owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame size includes the title bar. A 400 x 300 frame in a 1920 x 1040 area starting at
    // 0, 0 goes to 760, 370.
    QRect centred(QPoint(), window->frameGeometry().size());
    centred.moveCenter(screen->availableGeometry().center());
    window->move(centred.topLeft());
}

} // namespace WindowParts
