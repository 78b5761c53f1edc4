#include "app/AnnouncementTicker.h"

namespace AnnouncementTicker {

bool reachesEdge(int labelLeft, int labelWidth, int windowOuterWidth)
{
    return labelLeft + labelWidth >= windowOuterWidth;
}

QString rotated(const QString& text)
{
    if (text.size() < 2)
        return text;
    return text.mid(1) + text.front();
}

} // namespace AnnouncementTicker
