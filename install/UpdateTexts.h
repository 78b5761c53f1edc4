#pragma once

#include <QString>
#include <QtGlobal>

// What the update dialog tells the player beyond the fixed captions: each message says what
// happened in one sentence and what to do next in one more. Details (digests, error numbers,
// library texts) go to the log, never here.
namespace UpdateTexts {

// The server's status (0 when no HTTP answer came), whether the fault may pass, the downloader's
// own sentence, and the bytes kept for resuming.
QString downloadFailed(int httpStatus, bool transient, const QString& downloaderError, qint64 keptBytes);
QString connecting();

// The package check under way: "正在校验汉化包…… 45%".
QString checkProgress(int percent);
// The package could not be digested: gone (missing), or not readable.
QString checkFailed(bool missing);
// The package's digest differs from the update record's: it is downloaded once more.
QString downloadingAgain();
// A fresh download gave the same digest again: the server's package and record disagree.
QString serverDisagrees();
// A later click: the server still serves the package that proved bad (damaged, or not the one the
// update record describes).
QString serverPackageStillBad(bool damaged);
// Asking the server whether it serves another package since, and its silence.
QString askingServerAboutPackage();
QString serverNotAnswering();
// Two downloads gave two different wrong digests: something on the way changes the file.
QString downloadsDiffer();

// The extractor ended without saying how, and what the game files are now cannot be told.
QString extractorEndedUnsaid();
// The carried extractor could not be started; the fixed notice comes first.
QString extractorCannotRun();
// The carried extractor could not be written out into the working folder.
QString extractorNotWritten();

// TerraQuill runs from the install folder: the question, its two buttons, and what is shown when
// the player cancels.
QString runningContinue(bool restoring);
QString runningCancel(bool restoring);
QString runningCancelled(bool restoring);

// The installation has ended; the installed core library is being checked.
QString confirmingInstallation();
// The manifest's version or build cannot name a package: the values go to the log.
QString invalidManifest();

// The click waits for the host version, read anew after an installation or restore.
QString readingHostVersion();

} // namespace UpdateTexts
