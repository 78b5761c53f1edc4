/*
 * Draws a one-pixel dotted outline and restores the caller's painter state afterwards.
 */
#include "ui/FocusRing.h"

#include <QPainter>
#include <QPen>
#include <QRect>
#include <QWidget>

namespace FocusRing {

void paint(QPainter& painter, const QWidget& widget, const QRect& rect)
{
    painter.save();
    QPen pen(widget.palette().color(widget.foregroundRole()), 1, Qt::DotLine);
    pen.setCosmetic(true);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A 1 px outline reaches one pixel past the rectangle's size.
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    painter.restore();
}

} // namespace FocusRing
