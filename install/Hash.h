#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <functional>

// File digests as the installer compares them: the hexadecimal text of a file's digest.
namespace Hash {

// Algorithm identifiers keep the numbering of the Windows cryptography API, which the manifest
// digests and the callers are written against.
constexpr quint32 CALG_MD5 = 0x8003;
constexpr quint32 CALG_SHA1 = 0x8004;
constexpr quint32 CALG_SHA_256 = 0x800c;

// Error numbers raised besides the system's errno values.
constexpr int FileNotFound = 53;
constexpr int NTE_BAD_ALGID = static_cast<int>(0x80090008u);

// A digest that could not be computed. number() is FileNotFound for a missing path or a folder,
// NTE_BAD_ALGID for an unknown algorithm, or the errno of a failed open or read; message() is a
// sentence for the user that names the file and what to do.
class HashError : public std::exception
{
public:
    HashError(int number, QString message);

    int number() const noexcept { return m_number; }
    QString message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_message;
    QByteArray m_what;
};

// The digest of the file's bytes under the given algorithm as uppercase hexadecimal digits,
// two per digest byte, first byte first (32 digits for MD5). Files of any size are read in
// fixed blocks, so memory use does not depend on the file. Once the text is built, the event
// loop runs once per digest byte so that windows stay responsive between polls.
//
// Throws HashError; never returns a partial text.
QString HashFile(const QString& path, quint32 algorithm);

// Called after each block with the bytes read so far and the file's size; false stops the digest.
using DigestProgress = std::function<bool(qint64 done, qint64 total)>;

// The same digest text for a caller on a worker thread: it never runs an event loop, reports its
// progress instead, and returns the empty text when goOn stopped it. Throws HashError.
QString digestFile(const QString& path, quint32 algorithm, const DigestProgress& goOn);

} // namespace Hash
