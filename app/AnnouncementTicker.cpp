/*
 * Scrolls a label by writing its rotated text back whenever it reaches the window's edge.
 */
#include "app/AnnouncementTicker.h"

#include "ui/AutoSizeLabel.h"

#include <QLabel>

namespace AnnouncementTicker {

bool reachesEdge(int labelLeft, int labelWidth, int windowOuterWidth)
{
    return labelLeft + labelWidth >= windowOuterWidth;
}

QString rotated(const QString& text)
{
    // An empty string has no front() to take, and one character rotates to itself.
    if (text.size() < 2)
        return text;
    return text.mid(1) + text.front();
}

void tick(QLabel* label, int windowOuterWidth)
{
    if (reachesEdge(label->x(), label->width(), windowOuterWidth))
        AutoSizeLabel::setCaption(label, rotated(label->text()));
}

} // namespace AnnouncementTicker
