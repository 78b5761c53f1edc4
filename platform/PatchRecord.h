#pragma once

#include "platform/ByteRanges.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QFile;

// The record beside a part that a patch download assembles: of which file (address, validator,
// size) it is, where the end of the file that was read first begins, and which bytes are in place.
struct PatchRecord
{
    QString url;
    QByteArray validator;
    qint64 total = -1;
    qint64 tailStart = -1;
    ByteRanges::Set have;

    // Nothing when the file is missing, cut off or not a record.
    static std::optional<PatchRecord> read(const QString& path);
    bool write(const QString& path) const;
};

// The part's bytes on the disk, then the part in the target's place in one step.
namespace PatchPart {
bool flushToDisk(QFile& file);
bool replaceFile(const QString& from, const QString& to);
} // namespace PatchPart
