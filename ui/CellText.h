#pragma once

#include <QString>

// Text measured in character cells of the standard font: a Latin letter, digit or sign takes
// one half-width cell (6 px), any other character a full-width cell (12 px), as the 8-bit
// Chinese code page counts them (one byte or two).
namespace CellText {

constexpr int halfCellPx = 6;
constexpr int fullCellPx = 12;

int widthPx(const QString& text);

} // namespace CellText
