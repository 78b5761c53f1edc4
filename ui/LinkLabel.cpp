/*
 * Turns a left click or a key press into the same clicked() signal, so a receiver needs one
 * connection for both. Keys not used here go on to QLabel.
 */
#include "ui/LinkLabel.h"

#include "ui/FocusRing.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent)
{
    // Reached with Tab; a mouse click opens it without leaving a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event)
{
    QLabel::mouseReleaseEvent(event);
    // A press that is dragged off the label and released outside emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void LinkLabel::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Ignoring auto-repeat makes a held key emit once; the keypad's Enter passes because its
    // modifier is masked out above.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
        modifiers == Qt::NoModifier && !event->isAutoRepeat()) {
        event->accept();
        Q_EMIT clicked();
        return;
    }
    QLabel::keyPressEvent(event);
}

void LinkLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    FocusRing::paint(painter, *this, rect());
}
