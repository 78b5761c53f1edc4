#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class InstallPaths;
class QObject;
class QProcess;

// Starts the carried extractor (the resource :/CUSTOM/101, written out as tqcn/WinRAR.exe) as a
// separate, hidden process that extracts one member of an archive, or all of it, into a folder.
// The caller does not wait: it polls for the file or digest that the extraction must produce.
namespace ExtractorLauncher {

// The command line as one text, for logs and messages:
//   "<extractorFile>" x -r -o+ "<source>" "<member>" "<target>"
// without the member piece when there is none. The target keeps its trailing separator if it has one.
QString commandLine(const QString& extractorFile, const QString& source, const std::optional<QString>& member,
                    const QString& target);

// The same arguments as a list: x, -r, -o+, source, [member,] target. This, not the one-text line,
// is what start() hands over, so a quote or a blank in a path cannot change the command.
QStringList arguments(const QString& source, const std::optional<QString>& member, const QString& target);

// Writes the resource :/CUSTOM/101 to extractorFile, executable, when no file of that name exists;
// an existing file is used unchanged, even if it differs. Written under a temporary name beside it
// and renamed, so that a half-written extractor is never started. False (with a Chinese message in
// *error) when it cannot be written.
bool writeExtractorIfMissing(const QString& extractorFile, QString* error);

// The environment variable naming the working folder for a whole-package extraction, which the
// extractor then installs as one transaction (staged, journalled, the originals kept).
QString workFolderVariable();

enum class Outcome
{
    Started,       // the extractor process exists; whether it succeeds shows in its result
    SourceMissing, // no file named source: nothing started, nothing to report
    WriteFailed,   // the extractor could not be written out: nothing started
    StartFailed,   // the extractor could not be started
};

struct Launch
{
    Outcome outcome = Outcome::StartFailed;
    QString error;               // set for WriteFailed and StartFailed
    QProcess* process = nullptr; // only with a processParent and Outcome::Started
};

// In order: writes the extractor if missing; returns SourceMissing when no file (a folder does not
// count) named source exists; starts paths.extractorFile() with arguments(), standard input closed,
// and, for a whole archive, workFolderVariable() set to paths.workingFolder().
// Without a processParent the process is detached and forgotten. With one, the QProcess is a child
// of processParent that the caller can watch (finished, exit code, errorOccurred); start() waits
// only until the program has been started, never for its end.
Launch start(const InstallPaths& paths, const QString& source, const std::optional<QString>& member,
             const QString& target, QObject* processParent = nullptr);

// Starts the carried extractor to put the originals back into paths.installFolder() ("restore
// <folder>", the working folder in workFolderVariable()), as a child of processParent. The same
// outcomes as start(), without SourceMissing.
Launch startRestore(const InstallPaths& paths, QObject* processParent);

} // namespace ExtractorLauncher
