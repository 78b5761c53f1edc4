#pragma once

#include <QString>

// The announcement line scrolls when its right end reaches the window's outer right edge.
namespace AnnouncementTicker {

// True when a label at `labelLeft` that is `labelWidth` wide reaches `windowOuterWidth`
// (all in the same unit); reaching the edge exactly counts.
bool reachesEdge(int labelLeft, int labelWidth, int windowOuterWidth);

// The text without its first character, followed by that character.
QString rotated(const QString& text);

} // namespace AnnouncementTicker
