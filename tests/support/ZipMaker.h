#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Builds real zip archives (and jars, which are zip archives) with libarchive's writer, for tests
// that need archives to extract. Names are stored exactly as asked, hostile ones included:
//
//     ZipMaker().addFile("org.kestova.terraquill.properties", "org.kestova.terraquill.build=1\n")
//               .addFolder("lib")
//               .addRawFile("../evil.txt", "x")
//               .write(dir.filePath("TQCore.jar"), &error);
class ZipMaker
{
public:
    enum class Compression
    {
        Deflate,
        Store
    };

    explicit ZipMaker(Compression compression = Compression::Deflate);

    // The name in UTF-8; a name with non-ASCII characters gets the zip UTF-8 flag. `permissions`
    // are the Unix permission bits the archive records.
    ZipMaker& addFile(const QString& name, const QByteArray& content, int permissions = 0644);
    ZipMaker& addFolder(const QString& name, int permissions = 0755);
    ZipMaker& addSymlink(const QString& name, const QString& target);
    // The name's bytes stored as they are, without the UTF-8 flag: "../x", "/abs", "C:/x", "a\\..\\x",
    // or names in a legacy code page.
    ZipMaker& addRawFile(const QByteArray& storedName, const QByteArray& content);
    // The name encoded in GBK (code page 936) without the UTF-8 flag, as zip tools on Chinese
    // Windows write it.
    ZipMaker& addGbkFile(const QString& name, const QByteArray& content);

    // Encrypts every member with traditional zip encryption.
    ZipMaker& setPassphrase(const QByteArray& passphrase);

    bool write(const QString& zipFile, QString* error = nullptr) const;

    // A member of a hand-made zip whose every header field the caller controls, for archives that
    // no zip writer would make. The data is stored as it is (method 0).
    struct RawMember
    {
        QByteArray name;
        QByteArray data;
        quint32 crc = 0;
        quint64 compressedSize = 0;
        quint64 localSize = 0;   // the uncompressed size in the local header
        quint64 centralSize = 0; // and in the central directory
        quint32 unixMode = 0100644;
        quint16 flags = 0; // bit 3: sizes after the data in a data descriptor; bit 11: UTF-8 name
    };
    // A consistent stored member: sizes and checksum from `data`; a name ending in '/' is a folder.
    static RawMember rawMember(const QByteArray& name, const QByteArray& data);
    // Local headers (zip64 extra fields where a size needs them), data, data descriptors and, when
    // asked, the central directory; with zip64End, the zip64 end record and its locator before
    // an end record whose fields carry the zip64 markers, as writers of large archives do.
    static QByteArray assemble(const QList<RawMember>& members, bool centralDirectory = true,
                               bool zip64End = false);
    static bool writeBytes(const QString& zipFile, const QByteArray& bytes);
    static quint32 crc32(const QByteArray& data);

    static QByteArray toGbk(const QString& text);
    // Content that deflates roughly like text (about 3:1), the same for the same seed.
    static QByteArray textLikeBytes(qsizetype size, quint32 seed = 1);

private:
    enum class Kind
    {
        File,
        Folder,
        Symlink
    };
    struct Entry
    {
        Kind kind;
        QByteArray storedName;
        bool utf8Flag;
        QByteArray content; // the link target for a symlink
        int permissions;
    };

    Compression m_compression;
    QByteArray m_passphrase;
    QList<Entry> m_entries;
};
