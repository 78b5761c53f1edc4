#pragma once

#include "platform/ServerFileFacts.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// A package on the update server that was judged bad for one update record: its digest matched the
// record but it could not be extracted, or its digest never matched. Downloading it again would
// only end the same way, so the judgement is kept beside the package, with what the server said of
// the file then, until the server serves another file or the record names another digest.
namespace BadPackage {

enum class Kind
{
    Damaged,  // the digest matched, the extractor found the zip broken
    Mismatch, // a fresh second download had the same wrong digest
    Differ,   // two downloads had two different wrong digests
};

struct Record
{
    Kind kind = Kind::Damaged;
    QString manifestMd5; // the digest the package was judged against, as the record gave it
    QByteArray etag;     // what the server said of the file when it was judged
    QByteArray lastModified;
    qint64 size = -1;   // -1: the server did not say
    QDateTime judgedAt; // UTC
};

// "<package>.bad", beside the package in its version folder.
QString recordPath(const QString& packagePath);

// Keeps the judgement for the package at packagePath. served is what the server says of the file
// now; judgedSize is the size of the copy that was judged (-1 when it is not known). Refused, and
// nothing written, when served is not an answer about the file, or when its size is not the judged
// copy's: then the server has already changed the file, and the next attempt should download it.
// An earlier record is replaced in one step; a record cut short by a crash never counts.
bool remember(const QString& packagePath, const QString& manifestMd5, Kind kind,
              const ServerFileFacts& served, qint64 judgedSize, QString* error = nullptr);

// The judgement kept for the package at packagePath against manifestMd5 (its letters' case aside).
// A record for another digest, another package, or one that cannot be read wholly is removed, and
// nothing comes back.
std::optional<Record> recall(const QString& packagePath, const QString& manifestMd5);

// Removes the record of the package at packagePath; true when none is left.
bool forget(const QString& packagePath);

// Whether the file the server serves now is still the one judged bad.
enum class ServerCopy
{
    Unchanged,  // the same file: downloading it again would fail the same way
    Changed,    // another file, or no way to be sure it is the same: download it
    CannotTell, // the server did not answer about the file
};
ServerCopy compare(const Record& judged, const ServerFileFacts& now);

QString kindName(Kind kind); // "damaged", "mismatch", "differ": the record's and the log's word

} // namespace BadPackage
