#include "ui/KeyboardButton.h"

#include "ui/FocusRing.h"

#include <QKeyEvent>
#include <QPainter>

KeyboardButton::KeyboardButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    // A plain window has no default button and a dialog would press its default one, which need
    // not be the focused one: Enter is handled here instead, the same in both.
    setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
}

void KeyboardButton::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && modifiers == Qt::NoModifier && !event->isAutoRepeat()) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void KeyboardButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    FocusRing::paint(painter, *this, rect().adjusted(4, 4, -4, -4));
}
