#pragma once

#include <QFont>

// The windows' standard font is "宋体" 9 point. Where it is not installed, a font with the
// same cells stands in: half-width Latin and full-width Chinese characters.
namespace Fonts {

QString standardFamily();

// Sized in pixels at 96 dots per inch (9 pt = 12 px), so the cells keep their width on any screen.
QFont standard(double points = 9.0, bool bold = false);

} // namespace Fonts
