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

    // The name in UTF-8; a name with non-ASCII characters gets the zip UTF-8 flag.
    ZipMaker& addFile(const QString& name, const QByteArray& content);
    ZipMaker& addFolder(const QString& name);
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
    };

    Compression m_compression;
    QByteArray m_passphrase;
    QList<Entry> m_entries;
};
