/*
 * Swaps a scripted program in for the extractor, or starts it alone. Its steps go into a file, one
 * on each line, and an environment variable tells the program where that file is. If the real
 * extractor is still needed, moveRealAside() must come before install(), which deletes whatever is
 * in its place.
 */
#include "tests/support/StandInExtractor.h"

#include "tests/support/FileTree.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace {
const char kStepsVariable[] = "TQCN_STAND_IN_STEPS";

// Percent-encoded: on Windows the environment's 8-bit side holds only the local code page, and
// scratch folders may have Chinese names.
QByteArray encodedPath(const QString& path)
{
    // Leaves pure ASCII, with the slashes encoded too: "/tmp/a b" becomes "%2Ftmp%2Fa%20b".
    return path.toUtf8().toPercentEncoding();
}

bool writeSteps(const QString& stepsFile, const QStringList& steps)
{
    return writeAll(stepsFile, steps.join(u'\n').toUtf8() + '\n');
}
} // namespace

StandInExtractor::StandInExtractor(QString extractorFile, QString stepsFile)
    : m_extractorFile(std::move(extractorFile)), m_stepsFile(std::move(stepsFile))
{}

StandInExtractor::~StandInExtractor()
{
    qunsetenv(kStepsVariable);
}

bool StandInExtractor::moveRealAside(const QString& realFile)
{
    // QFile::rename does not overwrite, so an older file has to go first. That there is none is no
    // error.
    QFile::remove(realFile);
    return QFile::rename(m_extractorFile, realFile);
}

bool StandInExtractor::install(const QStringList& steps)
{
    QFile::remove(m_extractorFile);
    if (!QFile::copy(QStringLiteral(TQCN_STAND_IN_EXTRACTOR), m_extractorFile) ||
        !writeSteps(m_stepsFile, steps))
        return false;
    // Adds the right to execute and keeps the other permissions.
    QFile::setPermissions(m_extractorFile, QFile::permissions(m_extractorFile) | QFileDevice::ExeOwner);
    // Set last, so the variable appears only once program and steps are both in place.
    return qputenv(kStepsVariable, encodedPath(m_stepsFile));
}

bool StandInExtractor::startDetached(const QString& stepsFile, const QStringList& steps)
{
    if (!writeSteps(stepsFile, steps))
        return false;
    // Works on a copy of the environment, so the variable that install() set for this process
    // stays as it is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kStepsVariable), QString::fromLatin1(encodedPath(stepsFile)));
    QProcess process;
    process.setProgram(QStringLiteral(TQCN_STAND_IN_EXTRACTOR));
    process.setProcessEnvironment(environment);
    return process.startDetached();
}
