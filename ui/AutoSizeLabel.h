#pragma once

#include <QString>

class QFont;
class QLabel;

// Auto-size labels are exactly as wide as their text as it is drawn, in the font in use. In
// "宋体" 9 point that is 6 px for a Latin letter, digit or sign and 12 px for a Chinese character
// (see CellText); with any other font it is whatever that font needs, so nothing is cut off.
namespace AutoSizeLabel {

// The text's width in whole pixels: the advances of its characters one by one, rounded up. The
// labels draw without kerning, so this is how far the text reaches; and moving a character from
// the front to the back (the announcement ticker) leaves the width exactly as it was.
int widthPx(const QFont& font, const QString& text);

// Makes a label auto-size: plain text, no kerning, sized to its current text.
void prepare(QLabel* label);

// Sets the caption and sizes the label to it: the text's width, at least 12 px high (180 twips),
// higher where the font needs it.
void setCaption(QLabel* label, const QString& text);

} // namespace AutoSizeLabel
