#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class QFileDevice;

// Reads the parts of a zip archive that say where its members lie: the end records (zip64
// included), the central directory and the local headers. Nothing here inflates or checks
// member data; the bytes are taken from memory, so that a caller can read them from a file or
// from the tail of a file on a web server alike.
namespace ZipDirectory {

struct Member
{
    QByteArray name;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint16 method = 0;
    quint16 flags = 0; // bit 3: crc and sizes follow the data in a data descriptor
    quint64 localHeaderOffset = 0;
};

struct EndRecords
{
    quint64 directoryOffset = 0;
    quint64 directorySize = 0;
    quint64 entries = 0;
    quint64 recordsOffset = 0; // where the zip64 end record, or else the end record, begins
};

// The end records found in `tail`, the last bytes of a file of fileSize bytes (tail starts at
// fileSize - tail.size()). When the zip64 end record lies before the tail, *needFrom says from
// which offset the tail must start instead and nothing is returned with an empty *error.
std::optional<EndRecords> findEndRecords(const QByteArray& tail, quint64 fileSize, QString* error,
                                         quint64* needFrom = nullptr);

// The members of the central directory `bytes` (exactly the directory, as the end records place
// it). Every member's local header must lie before the directory.
std::optional<QList<Member>> parseDirectory(const QByteArray& bytes, const EndRecords& end, QString* error);

struct LocalHeader
{
    QByteArray name;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 headerSize = 0; // 30 bytes, the name and the extra field: where the data starts
};

// The length of the local header that starts `bytes` (30 + name + extra), from its fixed part;
// nothing when bytes holds less than 30 bytes or no local header signature.
std::optional<quint64> localHeaderSize(const QByteArray& bytes);
// The local header at the start of bytes, which must hold all of it.
std::optional<LocalHeader> parseLocalHeader(const QByteArray& bytes, QString* error);
// Whether a local header says what its central record says (name, method, flags, and checksum
// and sizes unless they follow in a data descriptor). *why says what differs.
bool agrees(const LocalHeader& local, const Member& central, QString* why);

// A whole archive on disk, as far as its directory goes.
struct Archive
{
    quint64 size = 0;
    EndRecords end;
    QList<Member> members;
};
std::optional<Archive> read(QFileDevice& file, QString* error);
std::optional<Archive> read(const QString& path, QString* error);

// Where a member's data starts in an open archive: after its local header, which must agree
// with the member's central record and leave the data inside the file before the directory.
std::optional<quint64> dataOffset(QFileDevice& file, const Archive& archive, const Member& member,
                                  QString* error);

// The longest tail worth asking for first: the end record with the longest comment.
constexpr quint64 kMaxEndRecordsBytes = 22 + 0xffff + 20;

} // namespace ZipDirectory
