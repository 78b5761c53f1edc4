/*
 * Keeps the text record beside a partly assembled download and does the disk steps that put a
 * finished part in place. The record is lines of key=value; write() replaces it as a whole through
 * QSaveFile, and read() returns one only when its essential fields are there. Flushing a part
 * before renaming it keeps a crash from leaving the target's name on bytes that never reached the
 * disk.
 */
#include "platform/PatchRecord.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <unistd.h>
#endif

bool PatchPart::flushToDisk(QFile& file)
{
    // flush() only hands Qt's buffer to the system; the system call after it waits for the device.
    if (!file.flush())
        return false;
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fdatasync(file.handle()) == 0;
#endif
}

bool PatchPart::replaceFile(const QString& from, const QString& to)
{
#ifdef _WIN32
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

std::optional<PatchRecord> PatchRecord::read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 16 * 1024 * 1024)
        return std::nullopt;
    PatchRecord record;
    bool sawHave = false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "url") {
            record.url = QString::fromUtf8(value);
        } else if (key == "validator") {
            record.validator = value;
        } else if (key == "total") {
            record.total = value.toLongLong();
        } else if (key == "tail") {
            record.tailStart = value.toLongLong();
        } else if (key == "have") {
            const std::optional<ByteRanges::Set> have = ByteRanges::Set::parse(value);
            if (!have)
                return std::nullopt;
            record.have = *have;
            sawHave = true;
        }
    }
    // write() puts have last, so a record cut off before that line is refused here. An unreadable
    // total converts to 0 and is refused too.
    if (!sawHave || record.url.isEmpty() || record.total <= 0)
        return std::nullopt;
    return record;
}

bool PatchRecord::write(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Header values never hold line breaks (Qt refuses them), so one line each is safe.
    file.write("url=" + url.toUtf8() + "\nvalidator=" + validator + "\ntotal=" + QByteArray::number(total) +
               "\ntail=" + QByteArray::number(tailStart) + "\nhave=" + have.toText() + '\n');
    return file.commit();
}
