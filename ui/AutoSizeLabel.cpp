#include "ui/AutoSizeLabel.h"

#include "ui/Twips.h"

#include <QFontMetricsF>
#include <QLabel>

#include <algorithm>
#include <cmath>

namespace AutoSizeLabel {

int widthPx(const QFont& font, const QString& text)
{
    const QFontMetricsF metrics(font);
    qreal width = 0;
    for (qsizetype i = 0; i < text.size();) {
        // One character, a surrogate pair counted whole.
        const qsizetype length = (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        width += metrics.horizontalAdvance(text.sliced(i, length));
        i += length;
    }
    // Drawn as one run, a text can come out wider than its characters' advances (hinting rounds
    // each glyph, and ")" in some serif fonts reaches past its advance): the label must hold what
    // is drawn.
    if (!text.isEmpty())
        width = std::max(width, metrics.horizontalAdvance(text));
    // Advances are fractions of a pixel in scalable fonts; round up, but let a sum that is whole
    // up to rounding noise stay whole.
    return int(std::ceil(width - 1e-3));
}

void prepare(QLabel* label)
{
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setKerning(false);
    label->setFont(font);
}

void setCaption(QLabel* label, const QString& text)
{
    label->setText(text);
    const int height = std::max(Twips::toPx(180), int(std::ceil(QFontMetricsF(label->font()).height())));
    label->resize(widthPx(label->font(), text), height);
}

} // namespace AutoSizeLabel
