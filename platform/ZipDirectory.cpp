/*
 * Reads the directory of a zip archive and locates the data of its members without unpacking
 * anything. read() loads the end of the file, findEndRecords() works out from it where the central
 * directory lies, and parseDirectory() turns that directory into members; dataOffset() later
 * checks one member's local header against its central record and yields where the data starts.
 * The parsing functions work on byte arrays alone, so their callers do the file access. Failure is
 * an empty result, with a reason in the optional error string.
 */
#include "platform/ZipDirectory.h"

#include <QFile>

namespace ZipDirectory {

namespace {

// Signatures are compared as get32() yields them, low byte first: this one is stored as the bytes
// 50 4b 03 04.
constexpr quint32 kLocalSignature = 0x04034b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
// Lengths of the fixed part of each record; names, extra fields and comments come on top.
constexpr quint64 kEndSize = 22;
constexpr quint64 kLocatorSize = 20;
constexpr quint64 kZip64EndSize = 56;
constexpr quint64 kCentralSize = 46;
constexpr quint64 kLocalSize = 30;
// A fixed field filled with its marker says that the real value is in a zip64 record or extra
// field.
constexpr quint32 kMarker32 = 0xffffffff;
constexpr quint16 kMarker16 = 0xffff;
// A directory larger than this is no package of ours: it would be read into memory whole.
constexpr quint64 kMaxDirectoryBytes = 64 * 1024 * 1024;

quint16 get16(const QByteArray& b, quint64 at)
{
    // The bytes 34 12 give 0x1234. The cast to quint8 matters because a plain char may be signed,
    // and a byte from 0x80 up would then spread ones into the high bits. The caller must have
    // checked that both bytes are there.
    return quint16(quint8(b[qsizetype(at)]) | quint16(quint8(b[qsizetype(at + 1)])) << 8);
}

quint32 get32(const QByteArray& b, quint64 at)
{
    return quint32(get16(b, at)) | quint32(get16(b, at + 2)) << 16;
}

quint64 get64(const QByteArray& b, quint64 at)
{
    return quint64(get32(b, at)) | quint64(get32(b, at + 4)) << 32;
}

bool fail(QString* error, const QString& text)
{
    // The constant false lets a caller report and return in one statement; a null error drops the
    // text.
    if (error)
        *error = text;
    return false;
}

// The zip64 extra field (id 1) holds, in this order, only those of the four values whose fixed
// field carries the marker.
bool readZip64Extra(const QByteArray& extra, quint64* uncompressed, quint64* compressed, quint64* offset,
                    bool wantUncompressed, bool wantCompressed, bool wantOffset)
{
    quint64 at = 0;
    // The extra data is a chain of blocks, each with a 2-byte id, a 2-byte size and then that many
    // bytes. Blocks with other ids are stepped over.
    while (at + 4 <= quint64(extra.size())) {
        const quint16 id = get16(extra, at);
        const quint16 size = get16(extra, at + 2);
        if (at + 4 + size > quint64(extra.size()))
            return false;
        if (id == 0x0001) {
            quint64 field = at + 4;
            const quint64 end = at + 4 + size;
            // Reads the next 8 bytes if the value is wanted and leaves the position alone if not.
            // When the offset alone is wanted, it is therefore taken from the start of the block,
            // not from 16 bytes in.
            const auto take = [&](bool want, quint64* value) {
                if (!want)
                    return true;
                if (field + 8 > end)
                    return false;
                *value = get64(extra, field);
                field += 8;
                return true;
            };
            return take(wantUncompressed, uncompressed) && take(wantCompressed, compressed) &&
                   take(wantOffset, offset);
        }
        at += 4 + size;
    }
    // Without a zip64 block the fixed fields must have been enough by themselves.
    return !wantUncompressed && !wantCompressed && !wantOffset;
}

bool readAt(QFileDevice& file, quint64 offset, quint64 length, QByteArray* out)
{
    if (!file.seek(qint64(offset)))
        return false;
    *out = file.read(qint64(length));
    // A short read counts as failure, so callers may index up to the length they asked for.
    return quint64(out->size()) == length;
}

} // namespace

// Takes the last bytes of a file and its full size. An empty result with a non-zero *needFrom is a
// request, not a verdict: the caller should come back with a tail that starts at that file offset.
// Without needFrom, records ahead of the tail are an error.
std::optional<EndRecords> findEndRecords(const QByteArray& tail, quint64 fileSize, QString* error,
                                         quint64* needFrom)
{
    if (needFrom)
        *needFrom = 0;
    const quint64 tailSize = quint64(tail.size());
    if (tailSize > fileSize || tailSize < kEndSize) {
        fail(error, QStringLiteral("没有结束记录：%1 字节").arg(tailSize));
        return std::nullopt;
    }
    const quint64 tailStart = fileSize - tailSize;
    // The end record is the last one whose comment reaches exactly to the end of the file.
    std::optional<quint64> at;
    // Scans backwards from the last place where a record fits. In a 1000-byte tail that is index
    // 978, which matches only with a comment length of 0, as 978 + 22 + 0 = 1000. The length test
    // also passes over signature bytes that merely occur inside a comment.
    for (quint64 i = tailSize - kEndSize + 1; i-- > 0;) {
        if (get32(tail, i) == kEndSignature && i + kEndSize + get16(tail, i + 20) == tailSize) {
            at = i;
            break;
        }
        if (tailSize - i > kMaxEndRecordsBytes)
            break;
    }
    if (!at) {
        fail(error, QStringLiteral("没有中央目录结束记录"));
        return std::nullopt;
    }
    const quint64 e = *at;
    // Non-zero disk numbers mean an archive split over several files.
    if (get16(tail, e + 4) != 0 || get16(tail, e + 6) != 0) {
        fail(error, QStringLiteral("分卷压缩包"));
        return std::nullopt;
    }
    EndRecords end;
    end.entries = get16(tail, e + 10);
    end.directorySize = get32(tail, e + 12);
    end.directoryOffset = get32(tail, e + 16);
    end.recordsOffset = tailStart + e;

    // A marker in one of the three fields or a locator directly before the end record is enough to
    // switch to the zip64 values.
    const bool zip64 = end.entries == kMarker16 || end.directorySize == kMarker32 ||
                       end.directoryOffset == kMarker32 ||
                       (e >= kLocatorSize && get32(tail, e - kLocatorSize) == kZip64LocatorSignature);
    if (zip64) {
        if (e < kLocatorSize || get32(tail, e - kLocatorSize) != kZip64LocatorSignature) {
            // The locator may lie just ahead of the bytes given, so more are asked for before the
            // archive is called broken.
            if (tailStart > 0 && tailStart + e >= kLocatorSize && needFrom) {
                *needFrom = tailStart + e - kLocatorSize;
                return std::nullopt;
            }
            fail(error, QStringLiteral("有 zip64 值却没有 zip64 定位记录"));
            return std::nullopt;
        }
        const quint64 recordOffset = get64(tail, e - kLocatorSize + 8);
        if (recordOffset + kZip64EndSize > tailStart + e - kLocatorSize) {
            fail(error, QStringLiteral("zip64 结束记录位于其定位记录之后"));
            return std::nullopt;
        }
        if (recordOffset < tailStart) {
            if (needFrom)
                *needFrom = recordOffset;
            else
                fail(error, QStringLiteral("zip64 结束记录位于已读字节之前"));
            return std::nullopt;
        }
        // From here on a file offset becomes an index into the tail: with a tail that starts at
        // 10000, a record at 10400 is at index 400.
        const quint64 r = recordOffset - tailStart;
        if (get32(tail, r) != kZip64EndSignature) {
            fail(error, QStringLiteral("定位记录所指处没有 zip64 结束记录"));
            return std::nullopt;
        }
        end.entries = get64(tail, r + 32);
        end.directorySize = get64(tail, r + 40);
        end.directoryOffset = get64(tail, r + 48);
        // The zip64 record comes before the ordinary one, so it is now the point where the
        // directory has to end.
        end.recordsOffset = recordOffset;
    }
    // The directory must touch the end records: one of 300 bytes at 5000 needs them at 5300. A
    // gap, or bytes put in front of the archive without adjusting the offsets, is refused. The
    // first comparison keeps the unsigned subtraction from wrapping.
    if (end.directoryOffset > end.recordsOffset ||
        end.directorySize != end.recordsOffset - end.directoryOffset) {
        fail(error, QStringLiteral("中央目录（位于 %2，%1 字节）没有在结束记录"
                                   "开始处（%3）结束")
                        .arg(end.directorySize)
                        .arg(end.directoryOffset)
                        .arg(end.recordsOffset));
        return std::nullopt;
    }
    // A record takes at least 46 bytes, so 460 bytes can hold no more than 10 entries. This bounds
    // the memory that parseDirectory() reserves from the entry count.
    if (end.directorySize > kMaxDirectoryBytes || end.entries > end.directorySize / kCentralSize) {
        fail(error, QStringLiteral("%2 字节的目录里有 %1 项").arg(end.entries).arg(end.directorySize));
        return std::nullopt;
    }
    return end;
}

// Walks the records one after another, since their lengths vary and each start follows from the
// record before. One bad record rejects the whole directory, so a caller does not get a partial
// list.
std::optional<QList<Member>> parseDirectory(const QByteArray& bytes, const EndRecords& end, QString* error)
{
    if (quint64(bytes.size()) != end.directorySize) {
        fail(error,
             QStringLiteral("中央目录为 %1 字节，应为 %2 字节").arg(bytes.size()).arg(end.directorySize));
        return std::nullopt;
    }
    QList<Member> members;
    members.reserve(qsizetype(end.entries));
    quint64 at = 0;
    for (quint64 n = 0; n < end.entries; ++n) {
        if (at + kCentralSize > end.directorySize || get32(bytes, at) != kCentralSignature) {
            fail(error, QStringLiteral("第 %1 条中央记录不在 %2 处").arg(n).arg(at));
            return std::nullopt;
        }
        const quint64 nameLength = get16(bytes, at + 28);
        const quint64 extraLength = get16(bytes, at + 30);
        const quint64 commentLength = get16(bytes, at + 32);
        const quint64 next = at + kCentralSize + nameLength + extraLength + commentLength;
        if (next > end.directorySize) {
            fail(error, QStringLiteral("第 %1 条中央记录超出目录").arg(n));
            return std::nullopt;
        }
        Member m;
        m.flags = get16(bytes, at + 8);
        m.method = get16(bytes, at + 10);
        m.crc = get32(bytes, at + 16);
        m.compressedSize = get32(bytes, at + 20);
        m.uncompressedSize = get32(bytes, at + 24);
        m.localHeaderOffset = get32(bytes, at + 42);
        // The name stays as raw bytes, which agrees() compares as they are; it is decoded as UTF-8
        // just for messages.
        m.name = bytes.mid(qsizetype(at + kCentralSize), qsizetype(nameLength));
        const QByteArray extra = bytes.mid(qsizetype(at + kCentralSize + nameLength), qsizetype(extraLength));
        // The three marker tests are evaluated before the call, so they see the fixed fields and
        // not the values that readZip64Extra() puts in their place.
        if (get16(bytes, at + 34) != 0 ||
            !readZip64Extra(extra, &m.uncompressedSize, &m.compressedSize, &m.localHeaderOffset,
                            m.uncompressedSize == kMarker32, m.compressedSize == kMarker32,
                            m.localHeaderOffset == kMarker32)) {
            fail(error, QStringLiteral("第 %1 条中央记录（%2）：zip64 字段有误或属于另一分卷")
                            .arg(n)
                            .arg(QString::fromUtf8(m.name)));
            return std::nullopt;
        }
        if (m.localHeaderOffset + kLocalSize + m.compressedSize > end.directoryOffset) {
            fail(error,
                 QStringLiteral("第 %1 个成员（%2）位于中央目录之后").arg(n).arg(QString::fromUtf8(m.name)));
            return std::nullopt;
        }
        members << m;
        at = next;
    }
    return members;
}

// Needs no more than the first 30 bytes, so the full header length can be learned before the name
// and extra field are at hand.
std::optional<quint64> localHeaderSize(const QByteArray& bytes)
{
    if (quint64(bytes.size()) < kLocalSize || get32(bytes, 0) != kLocalSignature)
        return std::nullopt;
    return kLocalSize + get16(bytes, 26) + get16(bytes, 28);
}

std::optional<LocalHeader> parseLocalHeader(const QByteArray& bytes, QString* error)
{
    const std::optional<quint64> size = localHeaderSize(bytes);
    if (!size) {
        fail(error, QStringLiteral("没有本地文件头标记"));
        return std::nullopt;
    }
    // Bytes beyond the header are fine, as dataOffset() passes in more than it needs.
    if (quint64(bytes.size()) < *size) {
        fail(error, QStringLiteral("本地文件头不完整"));
        return std::nullopt;
    }
    LocalHeader h;
    h.flags = get16(bytes, 6);
    h.method = get16(bytes, 8);
    h.crc = get32(bytes, 14);
    h.compressedSize = get32(bytes, 18);
    h.uncompressedSize = get32(bytes, 22);
    h.headerSize = *size;
    const quint64 nameLength = get16(bytes, 26);
    h.name = bytes.mid(qsizetype(kLocalSize), qsizetype(nameLength));
    const QByteArray extra = bytes.mid(qsizetype(kLocalSize + nameLength), qsizetype(get16(bytes, 28)));
    const bool big = h.uncompressedSize == kMarker32 || h.compressedSize == kMarker32;
    // A local zip64 field holds both sizes whenever it is there.
    if (big && !readZip64Extra(extra, &h.uncompressedSize, &h.compressedSize, nullptr, true, true, false)) {
        fail(error, QStringLiteral("%1 的本地文件头：zip64 字段有误").arg(QString::fromUtf8(h.name)));
        return std::nullopt;
    }
    return h;
}

// Stops at the first difference and names it in why. Sizes are compared after zip64 values have
// replaced the markers on both sides.
bool agrees(const LocalHeader& local, const Member& central, QString* why)
{
    const auto differs = [why](const char* what) { return fail(why, QString::fromUtf8(what)); };
    if (local.name != central.name)
        return differs("名称");
    if (local.method != central.method)
        return differs("压缩方法");
    if (local.flags != central.flags)
        return differs("标志");
    // With a data descriptor the local fields may be zero; whatever they hold must not contradict.
    const bool described = central.flags & 0x0008;
    // The flags were found equal above, so the central ones speak for both headers. A local 0
    // against a central 500 passes with the descriptor flag set and fails without it.
    const auto fits = [described](quint64 localValue, quint64 centralValue) {
        return localValue == centralValue || (described && localValue == 0);
    };
    if (!fits(local.crc, central.crc))
        return differs("CRC-32");
    if (!fits(local.compressedSize, central.compressedSize))
        return differs("压缩后大小");
    if (!fits(local.uncompressedSize, central.uncompressedSize))
        return differs("原始大小");
    return true;
}

std::optional<Archive> read(QFileDevice& file, QString* error)
{
    Archive archive;
    archive.size = quint64(file.size());
    // A file smaller than the limit is read whole.
    quint64 tailLength = qMin(archive.size, kMaxEndRecordsBytes);
    QByteArray tail;
    // The second round is there for a request through needFrom.
    for (int round = 0; round < 2; ++round) {
        if (!readAt(file, archive.size - tailLength, tailLength, &tail)) {
            fail(error, QStringLiteral("无法读取文件末尾"));
            return std::nullopt;
        }
        quint64 needFrom = 0;
        const std::optional<EndRecords> end = findEndRecords(tail, archive.size, error, &needFrom);
        if (end) {
            archive.end = *end;
            QByteArray directory;
            if (!readAt(file, end->directoryOffset, end->directorySize, &directory)) {
                fail(error, QStringLiteral("无法读取中央目录"));
                return std::nullopt;
            }
            std::optional<QList<Member>> members = parseDirectory(directory, *end, error);
            if (!members)
                return std::nullopt;
            archive.members = std::move(*members);
            return archive;
        }
        // Nothing more was asked for, so the failure is final.
        if (needFrom == 0)
            return std::nullopt;
        // The new tail runs from the requested offset to the end: in a file of 100000 bytes, a
        // request for 30000 makes it 70000 long.
        tailLength = archive.size - needFrom;
    }
    return std::nullopt;
}

// The file is open for this call alone; dataOffset() needs a device opened by its caller.
std::optional<Archive> read(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, QStringLiteral("无法打开：") + file.errorString());
        return std::nullopt;
    }
    return read(file, error);
}

// The data position cannot be worked out from the central record, because the local name and extra
// field have lengths of their own. The member must come from the same archive as the one passed
// in.
std::optional<quint64> dataOffset(QFileDevice& file, const Archive& archive, const Member& member,
                                  QString* error)
{
    QByteArray bytes;
    // Both variable lengths are 16-bit, so a header ends within 30 + 2 * 65535 = 131100 bytes. The
    // read is also capped at the directory, because readAt() fails when it gets fewer bytes than
    // requested.
    const quint64 longest = kLocalSize + 2 * 0xffff;
    const quint64 available = archive.end.directoryOffset - member.localHeaderOffset;
    if (!readAt(file, member.localHeaderOffset, qMin(longest, available), &bytes)) {
        fail(error, QStringLiteral("无法读取本地文件头"));
        return std::nullopt;
    }
    const std::optional<LocalHeader> local = parseLocalHeader(bytes, error);
    if (!local)
        return std::nullopt;
    QString why;
    if (!agrees(*local, member, &why)) {
        fail(error, QStringLiteral("%1 的本地文件头在%2上不一致").arg(QString::fromUtf8(member.name), why));
        return std::nullopt;
    }
    // A header at 100 with a 9-byte name and no extra field puts the data at 139.
    const quint64 start = member.localHeaderOffset + local->headerSize;
    if (start + member.compressedSize > archive.end.directoryOffset) {
        fail(error, QStringLiteral("%1 的数据伸入了中央目录").arg(QString::fromUtf8(member.name)));
        return std::nullopt;
    }
    return start;
}

} // namespace ZipDirectory
