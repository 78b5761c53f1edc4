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
        // The common Chinese interface fonts: proportional, but the labels are measured in the
        // font they are drawn in.
        QStringLiteral("Microsoft YaHei UI"),
        QStringLiteral("Microsoft YaHei"),
        QStringLiteral("WenQuanYi Micro Hei"),
        QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("Source Han Sans SC"),
        QStringLiteral("Droid Sans Fallback"),
    };
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : candidates) {
        if (installed.contains(family, Qt::CaseInsensitive))
            return family;
    }
    // A family without Chinese would be measured for its own glyphs and drawn in another font's:
    // any family that has the Chinese characters is better than the system's Latin one.
    QString chinese;
    for (const QString& family : installed) {
        if (!QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese) ||
            QFontDatabase::isPrivateFamily(family))
            continue;
        // The simplified-Chinese cut of a family that comes in several regional ones.
        if (family.endsWith(QStringLiteral(" SC")))
            return family;
        if (chinese.isEmpty())
            chinese = family;
    }
    if (!chinese.isEmpty())
        return chinese;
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
