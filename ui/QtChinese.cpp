/*
 * Installs a translator owned by the application object, which must exist before the call and
 * keeps it alive.
 */
#include "ui/QtChinese.h"

#include <QCoreApplication>
#include <QTranslator>

bool installQtChinese()
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral(":/translations/qtbase_zh_CN.qm"))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
