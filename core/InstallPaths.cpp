#include "core/InstallPaths.h"

#include <QStringList>

InstallPaths::InstallPaths(QString installFolder) : m_installFolder(std::move(installFolder))
{
    while (m_installFolder.size() > 1 && m_installFolder.endsWith(u'/'))
        m_installFolder.chop(1);
}

QString InstallPaths::launcher() const
{
    return m_installFolder + QStringLiteral("/terraquill.exe");
}

QString InstallPaths::coreLibrary() const
{
    return m_installFolder + QStringLiteral("/lib/TQCore.jar");
}

QString InstallPaths::workingFolder() const
{
    return m_installFolder + QStringLiteral("/tqcn/");
}

QString InstallPaths::propertiesFile() const
{
    return workingFolder() + propertiesMemberName();
}

QString InstallPaths::extractorFile() const
{
    return workingFolder() + QStringLiteral("WinRAR.exe");
}

QString InstallPaths::manifestFile() const
{
    return workingFolder() + QStringLiteral("tq.ini");
}

QString InstallPaths::logFile() const
{
    return workingFolder() + QStringLiteral("updater.log");
}

QString InstallPaths::updaterLockFile() const
{
    return workingFolder() + QStringLiteral("updater.lock");
}

QString InstallPaths::trashFolder() const
{
    return workingFolder() + QStringLiteral("trash");
}

QStringList InstallPaths::workingFileNames()
{
    return {QStringLiteral("WinRAR.exe"), QStringLiteral("tq.ini"), QStringLiteral("updater.log"),
            QStringLiteral("updater.lock"), propertiesMemberName()};
}

QString InstallPaths::versionFolder(const QString& version) const
{
    return workingFolder() + version;
}

QString InstallPaths::packageFile(const QString& version, const QString& build) const
{
    return versionFolder(version) + u'/' + build + QStringLiteral(".zip");
}

QStringList InstallPaths::temporaryFiles() const
{
    return {propertiesFile(), extractorFile(), manifestFile()};
}

QString InstallPaths::propertiesMemberName()
{
    return QStringLiteral("org.kestova.terraquill.properties");
}
