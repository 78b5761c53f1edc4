/*
 * Sums one cell per character: "A中" gives 6 + 12 = 18 px.
 */
#include "ui/CellText.h"

namespace CellText {

int widthPx(const QString& text)
{
    int width = 0;
    for (const QChar ch : text)
        width += ch.unicode() < 0x80 ? halfCellPx : fullCellPx;
    return width;
}

} // namespace CellText
