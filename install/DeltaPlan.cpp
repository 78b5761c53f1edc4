#include "install/DeltaPlan.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

constexpr quint64 kLocalFixedBytes = 30;

// A data descriptor: CRC-32 and two sizes of 4 or 8 bytes, with or without its signature.
bool isDescriptorSize(quint64 bytes)
{
    return bytes == 12 || bytes == 16 || bytes == 20 || bytes == 24;
}

} // namespace

QStringList DeltaPlan::earlierPackages(const QString& workingFolder, const QString& target)
{
    QStringList result;
    const QString self = QFileInfo(target).absoluteFilePath();
    const QFileInfoList folders =
        QDir(workingFolder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& folder : folders) {
        const QFileInfoList zips =
            QDir(folder.absoluteFilePath())
                .entryInfoList({QStringLiteral("*.zip")}, QDir::Files | QDir::NoSymLinks, QDir::Name);
        for (const QFileInfo& zip : zips) {
            if (zip.absoluteFilePath() != self)
                result << zip.absoluteFilePath();
        }
    }
    return result;
}

QByteArray DeltaPlan::keyOf(const ZipDirectory::Member& m)
{
    return QByteArray::number(m.crc) + ':' + QByteArray::number(m.compressedSize) + ':' +
           QByteArray::number(m.uncompressedSize) + ':' + QByteArray::number(m.method) + ':' +
           QByteArray::number(m.flags) + ':' + m.name;
}

void DeltaPlan::addPackages(const QStringList& packages, QStringList* notes)
{
    for (const QString& path : packages) {
        QFile file(path);
        QString error;
        std::optional<ZipDirectory::Archive> archive;
        if (file.open(QIODevice::ReadOnly))
            archive = ZipDirectory::read(file, &error);
        else
            error = file.errorString();
        if (!archive) {
            if (notes)
                *notes << QStringLiteral("%1 不予使用：%2").arg(QDir::toNativeSeparators(path), error);
            continue;
        }
        // Every local header is read: a package whose headers disagree with its directory is
        // damaged, and none of it is trusted.
        QHash<QByteArray, Source> found;
        bool clean = true;
        for (const ZipDirectory::Member& member : std::as_const(archive->members)) {
            const std::optional<quint64> start = ZipDirectory::dataOffset(file, *archive, member, &error);
            if (!start) {
                clean = false;
                break;
            }
            found.insert(keyOf(member), Source{path, *start, *start - member.localHeaderOffset});
        }
        if (!clean) {
            if (notes)
                *notes << QStringLiteral("%1 不予使用：%2").arg(QDir::toNativeSeparators(path), error);
            continue;
        }
        ++m_packages;
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            if (!m_members.contains(it.key()))
                m_members.insert(it.key(), it.value());
        }
    }
}

QList<LocalPiece> DeltaPlan::pieces(const ZipDirectory::Archive& remote) const
{
    QList<ZipDirectory::Member> members = remote.members;
    std::sort(members.begin(), members.end(),
              [](const ZipDirectory::Member& a, const ZipDirectory::Member& b) {
                  return a.localHeaderOffset < b.localHeaderOffset;
              });
    QList<LocalPiece> result;
    for (qsizetype i = 0; i < members.size(); ++i) {
        const ZipDirectory::Member& m = members[i];
        const auto source = m_members.constFind(keyOf(m));
        if (source == m_members.cend() || m.compressedSize == 0)
            continue;
        // A member's region reaches to the next member's local header (or the directory): its
        // local header, its data, and its data descriptor if it has one.
        const quint64 regionEnd =
            i + 1 < members.size() ? members[i + 1].localHeaderOffset : remote.end.directoryOffset;
        if (regionEnd < m.localHeaderOffset + kLocalFixedBytes + m.compressedSize)
            continue;
        const quint64 region = regionEnd - m.localHeaderOffset;
        // Without a descriptor the header is the rest of the region; with one, the header is taken
        // to be as long as in the earlier package, and the assembled package's headers show whether
        // it was.
        quint64 header = region - m.compressedSize;
        if (m.flags & 0x0008) {
            header = source->headerSize;
            if (header + m.compressedSize > region || !isDescriptorSize(region - header - m.compressedSize))
                continue;
        }
        if (header < kLocalFixedBytes + quint64(m.name.size()))
            continue;
        result << LocalPiece{qint64(m.localHeaderOffset + header), qint64(m.compressedSize), source->file,
                             qint64(source->dataOffset)};
    }
    return result;
}
