#include "ui/Fonts.h"

#include <QFontDatabase>
#include <QStringList>

#include <cmath>

namespace Fonts {

QString standardFamily()
{
    static const QStringList candidates = {
        QStringLiteral("宋体"),
        QStringLiteral("SimSun"),
        QStringLiteral("NSimSun"),
        QStringLiteral("WenQuanYi Zen Hei Mono"),
        QStringLiteral("Noto Sans Mono CJK SC"),
        QStringLiteral("WenQuanYi Zen Hei"),
    };
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : candidates) {
        if (installed.contains(family, Qt::CaseInsensitive))
            return family;
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

QFont standard(double points, bool bold)
{
    QFont font(standardFamily());
    font.setPixelSize(static_cast<int>(std::lround(points * 96.0 / 72.0)));
    font.setBold(bold);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

} // namespace Fonts
