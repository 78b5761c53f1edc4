#pragma once

#include "core/InstallPaths.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A host installation in a temporary folder: the launcher and lib/TQCore.jar, a real jar whose
// root member is the properties file with the host's version and build.
class FakeInstallation
{
public:
    struct Parts
    {
        bool launcher = true;
        bool coreLibrary = true;
    };

    FakeInstallation();
    explicit FakeInstallation(Parts parts);
    // Waits for extractions still working in the folder (the probe starts some that nobody
    // waits for) before the folder is removed.
    ~FakeInstallation();
    FakeInstallation(const FakeInstallation&) = delete;
    FakeInstallation& operator=(const FakeInstallation&) = delete;

    bool isValid() const { return m_valid; }
    QString folder() const { return m_dir.path(); }
    InstallPaths paths() const { return InstallPaths(folder()); }

    // Replaces lib/TQCore.jar by a jar whose properties member holds exactly `properties`.
    bool writeCoreLibrary(const QByteArray& properties);

    static QByteArray properties(const QString& version, const QString& build);
    static QString defaultVersion() { return QStringLiteral("2.4.1"); }
    static QString defaultBuild() { return QStringLiteral("20261120093000"); }

    // Writes a file (creating its folders) below the installation.
    bool writeFile(const QString& relativePath, const QByteArray& content) const;

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
