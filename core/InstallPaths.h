#pragma once

#include <QString>

// Every file the updater touches is the install folder followed by a fixed suffix.
// Paths use '/' (Qt's separator on every platform); show them with QDir::toNativeSeparators.
class InstallPaths
{
public:
    explicit InstallPaths(QString installFolder);

    const QString& installFolder() const { return m_installFolder; }

    QString launcher() const;       // terraquill.exe
    QString coreLibrary() const;    // lib/TQCore.jar
    QString workingFolder() const;  // tqcn/ (with the trailing separator)
    QString propertiesFile() const; // tqcn/org.kestova.terraquill.properties
    QString extractorFile() const;  // tqcn/WinRAR.exe
    QString manifestFile() const;   // tqcn/tq.ini
    QString logFile() const;        // tqcn/updater.log (kept between runs)
    QString versionFolder(const QString& version) const;
    QString packageFile(const QString& version, const QString& build) const;
    // tqcn/updater.lock: held by the updater that uses this installation.
    QString updaterLockFile() const;
    // tqcn/trash: what an installation, a restore or the recovery has done with is renamed into
    // it at once; the updater empties it in the background.
    QString trashFolder() const;

    // The three files deleted at start and at close, in that order.
    QStringList temporaryFiles() const;

    static QString propertiesMemberName();
    // The names of the updater's own files in the working folder (the extractor's bookkeeping names
    // are the extractor's to say).
    static QStringList workingFileNames();

private:
    QString m_installFolder;
};
