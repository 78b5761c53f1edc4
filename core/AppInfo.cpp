#include "core/AppInfo.h"

#include <QCoreApplication>

namespace AppInfo {

QString programTitle()
{
    return QStringLiteral(TQCN_PROGRAM_TITLE);
}

QString ownVersionText()
{
    return QStringLiteral("%1.%2.%3").arg(TQCN_VERSION_MAJOR).arg(TQCN_VERSION_MINOR).arg(TQCN_VERSION_PATCH);
}

void identifyApplication()
{
    QCoreApplication::setApplicationName(programTitle());
    QCoreApplication::setApplicationVersion(ownVersionText());
}

QString officialSiteAddress()
{
    return QStringLiteral("https://www.terraquill.org/");
}

QString supportGroupNumber()
{
    return QStringLiteral("730615284");
}

QString homepage()
{
    return QStringLiteral("tqcn-project.org");
}

} // namespace AppInfo
