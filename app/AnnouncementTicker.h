#pragma once

#include <QString>

class QLabel;

// The announcement line scrolls when its right end reaches the window's outer right edge.
namespace AnnouncementTicker {

// True when a label at `labelLeft` that is `labelWidth` wide reaches `windowOuterWidth`
// (all in the same unit); reaching the edge exactly counts.
bool reachesEdge(int labelLeft, int labelWidth, int windowOuterWidth);

// The text without its first character, followed by that character.
QString rotated(const QString& text);

// One tick for an auto-size label (see AutoSizeLabel): when its right end, at the width its text
// has in its font, reaches windowOuterWidth, it shows its text rotated by one character. The
// caption is all the state there is, so a new caption set between ticks is taken from its start.
void tick(QLabel* label, int windowOuterWidth);

} // namespace AnnouncementTicker
