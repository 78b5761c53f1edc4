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
QString cancelledKept();

// The package check under way: "正在校验汉化包…… 45%".
QString checkProgress(int percent);
// The package could not be digested: gone (missing), or not readable.
QString checkFailed(bool missing);
// The package's digest differs from the update record's: it is downloaded once more.
QString downloadingAgain();
// A fresh download gave the same digest again: the server's package and record disagree.
QString serverDisagrees(const QString& keptFile);
// Two downloads gave two different wrong digests: something on the way changes the file.
QString downloadsDiffer();

// The carried extractor could not be started; the fixed notice comes first.
QString extractorCannotRun();
// The carried extractor could not be written out into the working folder.
QString extractorNotWritten();

// TerraQuill runs from the install folder: the question, its two buttons, and what is shown when
// the player cancels.
QString runningContinue(bool restoring);
QString runningCancel(bool restoring);
QString runningCancelled(bool restoring);

} // namespace UpdateTexts
