/*
 * Builds a small installation on disk for tests and takes it down again. The constructor writes
 * the wanted parts into a temporary folder and notes in m_valid whether all of that worked, so a
 * test checks isValid() before it uses the folder. Both write methods can be called later to
 * change what is there. The destructor holds the folder back until no process names it on its
 * command line.
 */
#include "tests/support/FakeInstallation.h"

#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

FakeInstallation::FakeInstallation() : FakeInstallation(Parts{}) {}

FakeInstallation::FakeInstallation(Parts parts)
{
    if (!m_dir.isValid())
        return;
    m_valid = true;
    if (parts.launcher)
        m_valid = writeFile(QStringLiteral("terraquill.exe"), "#!/bin/sh\n");
    // m_valid is tested first so that a launcher that could not be written is not covered up by a
    // jar that could.
    if (parts.coreLibrary && m_valid)
        m_valid = writeCoreLibrary(properties(defaultVersion(), defaultBuild()));
}

namespace {

// Whether a running process names a path below folder on its command line.
bool processesWorkIn(const QString& folder)
{
    // The command line in /proc is raw bytes with a zero byte between arguments, so the path is
    // compared in the file system's encoding. Where there is no /proc, nothing is found and nobody
    // waits.
    const QByteArray needle = QFile::encodeName(folder);
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        entry.toInt(&isPid);
        QFile cmdline(proc.filePath(entry + QStringLiteral("/cmdline")));
        // Entries such as "self" are not numbers and are passed over. A process that ended since
        // the listing cannot be opened and counts as gone.
        if (isPid && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            return true;
    }
    return false;
}

} // namespace

FakeInstallation::~FakeInstallation()
{
    // This body runs before m_dir is destroyed, and it is m_dir that deletes the folder. After 5 s
    // the wait ends with a warning and the folder goes anyway.
    if (m_dir.isValid() && !QTest::qWaitFor([this] { return !processesWorkIn(folder()); }, 5000))
        qWarning("extractions still running in %s", qPrintable(folder()));
}

bool FakeInstallation::writeCoreLibrary(const QByteArray& propertiesContent)
{
    // Succeeds as well when lib is already there, so the jar can be replaced repeatedly.
    if (!QDir().mkpath(folder() + QStringLiteral("/lib")))
        return false;
    return ZipMaker()
        .addFile(QStringLiteral("META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\r\n")
        .addFile(InstallPaths::propertiesMemberName(), propertiesContent)
        .addFile(QStringLiteral("org/kestova/terraquill/Main.class"), QByteArray(2048, '\xca'))
        .write(paths().coreLibrary());
}

QByteArray FakeInstallation::properties(const QString& version, const QString& build)
{
    return "#TerraQuill build information\norg.kestova.terraquill.version=" + version.toUtf8() +
           "\norg.kestova.terraquill.build=" + build.toUtf8() + "\n";
}

bool FakeInstallation::writeFile(const QString& relativePath, const QByteArray& content) const
{
    // An existing file is overwritten whole. A short write counts as failure, while empty content
    // succeeds with 0 bytes.
    const QString path = folder() + u'/' + relativePath;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
