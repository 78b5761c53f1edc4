/*
 * Queues archive members in memory and turns them into zip bytes by one of two routes. The add
 * calls append to a list and return the object for chaining, and write() replays that list in
 * order through libarchive, which works out checksums and offsets. assemble() goes round
 * libarchive: it lays out headers byte by byte from RawMember values, so a header may contradict
 * the data it describes, and writeBytes() can put the result on disk. The put helpers write low
 * byte first, as zip requires.
 */
#include "tests/support/ZipMaker.h"
#include "platform/ChineseCodePage.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <clocale>
#ifndef Q_OS_WIN
#include <locale.h>
#endif
#include <memory>

namespace {

#ifndef Q_OS_WIN
// libarchive's zip writer stores a name's bytes as they are and sets the UTF-8 flag for a non-ASCII
// name exactly when the locale's character set is UTF-8. Switching the thread's locale around each
// header therefore picks the flag per member.
class ThreadLocale
{
public:
    // If newlocale fails, the thread's locale is left alone and valid() reports it. Otherwise
    // uselocale installs the new locale and returns the one to restore.
    explicit ThreadLocale(const char* name)
        : m_locale(newlocale(LC_CTYPE_MASK, name, locale_t(nullptr))),
          m_previous(m_locale ? uselocale(m_locale) : locale_t(nullptr))
    {}
    ~ThreadLocale()
    {
        if (m_locale) {
            // Restore first, then free: a locale still in use by the thread must not be freed.
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
    // A copy would restore and free the same locale twice.
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

    bool valid() const { return m_locale != locale_t(nullptr); }

private:
    // Must stay declared before m_previous, whose initialiser reads it.
    locale_t m_locale;
    locale_t m_previous;
};
#else
bool isAscii(const QByteArray& name)
{
    // The cast matters where char is signed: a byte such as 0xE4 would be negative there and pass
    // as less than 0x80.
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
#endif

// Lets every early return in write() release the writer.
struct WriterFree
{
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree
{
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Copies the text into a QString, because libarchive's string belongs to the archive, which is
// freed as write() returns.
QString errorText(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

// A fixed time keeps the archives the same from run to run.
constexpr time_t kEntryTime = 1'700'000'000;

} // namespace

ZipMaker::ZipMaker(Compression compression) : m_compression(compression) {}

ZipMaker& ZipMaker::addFile(const QString& name, const QByteArray& content, int permissions)
{
    m_entries.append({Kind::File, name.toUtf8(), true, content, permissions});
    return *this;
}

ZipMaker& ZipMaker::addFolder(const QString& name, int permissions)
{
    m_entries.append({Kind::Folder, name.toUtf8(), true, {}, permissions});
    return *this;
}

ZipMaker& ZipMaker::addSymlink(const QString& name, const QString& target)
{
    // The target travels in the content field; write() hands it to the link entry and writes no
    // data for it.
    m_entries.append({Kind::Symlink, name.toUtf8(), true, target.toUtf8(), 0777});
    return *this;
}

ZipMaker& ZipMaker::addRawFile(const QByteArray& storedName, const QByteArray& content)
{
    m_entries.append({Kind::File, storedName, false, content, 0644});
    return *this;
}

ZipMaker& ZipMaker::addGbkFile(const QString& name, const QByteArray& content)
{
    return addRawFile(toGbk(name), content);
}

ZipMaker& ZipMaker::setPassphrase(const QByteArray& passphrase)
{
    // An empty passphrase leaves the archive unencrypted, since write() tests for emptiness.
    m_passphrase = passphrase;
    return *this;
}

// The order is fixed: format, options and passphrase come before opening the file, then each
// header with its data, then the close. The queue is not changed, so one maker can write several
// archives. `error` is touched only on failure and may be null.
bool ZipMaker::write(const QString& zipFile, QString* error) const
{
    const auto fail = [error](const QString& reason) {
        if (error)
            *error = reason;
        return false;
    };

    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    archive_write_set_format_zip(writer.get());
    const char* compression =
        m_compression == Compression::Deflate ? "zip:compression=deflate" : "zip:compression=store";
    // Comparing with ARCHIVE_OK makes libarchive's warnings count as failures too, here and in the
    // calls below.
    if (archive_write_set_options(writer.get(), compression) != ARCHIVE_OK)
        return fail(errorText(writer.get()));
    if (!m_passphrase.isEmpty()) {
        if (archive_write_set_options(writer.get(), "zip:encryption=zipcrypt") != ARCHIVE_OK ||
            archive_write_set_passphrase(writer.get(), m_passphrase.constData()) != ARCHIVE_OK)
            return fail(errorText(writer.get()));
    }
#ifdef Q_OS_WIN
    // Windows has no per-thread locale to switch: libarchive's writer there sets the UTF-8 flag by
    // its header charset, which holds for the whole archive, and stores other names as they are.
    const bool flagged = std::any_of(m_entries.begin(), m_entries.end(),
                                     [](const Entry& e) { return e.utf8Flag && !isAscii(e.storedName); });
    const bool unflagged = std::any_of(m_entries.begin(), m_entries.end(),
                                       [](const Entry& e) { return !e.utf8Flag && !isAscii(e.storedName); });
    // One charset setting covers the whole archive, so a mix is refused rather than written with
    // wrong flags. ASCII names fit either group and don't count.
    if (flagged && unflagged)
        return fail(QStringLiteral("names with and without the UTF-8 flag in one archive"));
    if (flagged && archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK)
        return fail(errorText(writer.get()));
    if (archive_write_open_filename_w(writer.get(), reinterpret_cast<const wchar_t*>(zipFile.utf16())) !=
        ARCHIVE_OK)
        return fail(errorText(writer.get()));
#else
    if (archive_write_open_filename(writer.get(), QFile::encodeName(zipFile).constData()) != ARCHIVE_OK)
        return fail(errorText(writer.get()));
#endif

    for (const Entry& e : m_entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
#ifdef Q_OS_WIN
        // The writer converts names to UTF-8 from their wide form: the UTF-8 form alone crashes it.
        if (e.utf8Flag)
            archive_entry_copy_pathname_w(entry.get(),
                                          QString::fromUtf8(e.storedName).toStdWString().c_str());
        else
            archive_entry_copy_pathname(entry.get(), e.storedName.constData());
#else
        // Passed as a C string, so a stored name ends at its first zero byte.
        archive_entry_copy_pathname(entry.get(), e.storedName.constData());
#endif
        archive_entry_set_mtime(entry.get(), kEntryTime, 0);
        switch (e.kind) {
        case Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), e.permissions);
            // Has to be set before the header: the writer accepts no more data for the entry than
            // this size.
            archive_entry_set_size(entry.get(), e.content.size());
            break;
        case Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), e.permissions);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_copy_symlink(entry.get(), e.content.constData());
            break;
        }

        {
#ifndef Q_OS_WIN
            const char* localeName = e.utf8Flag ? "C.UTF-8" : "C";
            // The block keeps the switched locale alive just for the header call; it is restored
            // before any data is written.
            const ThreadLocale locale(localeName);
            if (!locale.valid())
                return fail(QStringLiteral("locale %1 missing").arg(QLatin1StringView(localeName)));
#endif
            if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
                return fail(errorText(writer.get()));
        }
        // The byte count must match exactly, which catches both short writes and negative error
        // codes. An empty file needs no data call.
        if (e.kind == Kind::File && !e.content.isEmpty() &&
            archive_write_data(writer.get(), e.content.constData(), e.content.size()) != e.content.size())
            return fail(errorText(writer.get()));
    }
    // Closing writes the central directory, so its result is checked here; the deleter would drop
    // an error.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return fail(errorText(writer.get()));
    return true;
}

namespace {

// 0x5821 becomes the bytes 21 58; put32 and put64 build on this by writing their low half first.
void put16(QByteArray& out, quint16 value)
{
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>(value >> 8));
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, static_cast<quint16>(value & 0xffff));
    put16(out, static_cast<quint16>(value >> 16));
}

void put64(QByteArray& out, quint64 value)
{
    put32(out, static_cast<quint32>(value & 0xffffffff));
    put32(out, static_cast<quint32>(value >> 32));
}

constexpr quint64 kZip64Marker = 0xffffffff;

// The marker value itself cannot be stored as a plain size, hence >=: 0xfffffffe still fits,
// 0xffffffff does not. One large size moves both into the extra field.
bool needsZip64(const ZipMaker::RawMember& m, quint64 uncompressed)
{
    return uncompressed >= kZip64Marker || m.compressedSize >= kZip64Marker;
}

// The fields that both headers share, from "version needed" to the name's length included.
void putCommonFields(QByteArray& out, const ZipMaker::RawMember& m, quint64 uncompressed, quint16 extraLength)
{
    const bool zip64 = needsZip64(m, uncompressed);
    put16(out, zip64 ? 45 : 20);
    put16(out, m.flags);
    put16(out, 0);      // stored
    put16(out, 0);      // time
    // Packed as year since 1980, month and day in 7, 4 and 5 bits: 44, 1, 1.
    put16(out, 0x5821); // date: 2024-01-01
    put32(out, m.crc);
    put32(out, zip64 ? kZip64Marker : static_cast<quint32>(m.compressedSize));
    put32(out, zip64 ? kZip64Marker : static_cast<quint32>(uncompressed));
    put16(out, static_cast<quint16>(m.name.size()));
    put16(out, extraLength);
}

// Empty when both sizes fit, so the caller writes length 0. Otherwise 20 bytes: a 4-byte tag and
// length, then 16 bytes of sizes. The uncompressed size comes first here, the reverse of the
// header.
QByteArray zip64Extra(const ZipMaker::RawMember& m, quint64 uncompressed)
{
    QByteArray extra;
    if (!needsZip64(m, uncompressed))
        return extra;
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, uncompressed);
    put64(extra, m.compressedSize);
    return extra;
}

} // namespace

// A starting point for broken archives too: callers can change single fields afterwards, and
// assemble() writes them unchecked.
ZipMaker::RawMember ZipMaker::rawMember(const QByteArray& name, const QByteArray& data)
{
    RawMember m;
    m.name = name;
    m.data = data;
    m.crc = crc32(data);
    m.compressedSize = m.localSize = m.centralSize = static_cast<quint64>(data.size());
    m.unixMode = name.endsWith('/') ? 040755 : 0100644;
    return m;
}

QByteArray ZipMaker::assemble(const QList<RawMember>& members, bool centralDirectory, bool zip64End)
{
    QByteArray zip;
    QList<quint64> offsets;
    for (const RawMember& m : members) {
        // Taken before the header is appended, because the central directory must point at the
        // header's first byte.
        offsets << static_cast<quint64>(zip.size());
        const QByteArray extra = zip64Extra(m, m.localSize);
        put32(zip, 0x04034b50);
        putCommonFields(zip, m, m.localSize, static_cast<quint16>(extra.size()));
        zip += m.name;
        zip += extra;
        zip += m.data;
        // The descriptor repeats the central directory's size, not the local one, so a wrong
        // localSize stays confined to the local header.
        if (m.flags & 0x0008) {
            put32(zip, 0x08074b50);
            put32(zip, m.crc);
            put32(zip, static_cast<quint32>(m.compressedSize));
            put32(zip, static_cast<quint32>(m.centralSize));
        }
    }
    // Returning here also means zip64End has no effect without a central directory.
    if (!centralDirectory)
        return zip;
    const quint64 directoryStart = static_cast<quint64>(zip.size());
    for (qsizetype i = 0; i < members.size(); ++i) {
        const RawMember& m = members[i];
        const QByteArray extra = zip64Extra(m, m.centralSize);
        put32(zip, 0x02014b50);
        put16(zip, (3 << 8) | 20); // made on Unix, so the external attributes hold the mode
        putCommonFields(zip, m, m.centralSize, static_cast<quint16>(extra.size()));
        put16(zip, 0); // comment length
        put16(zip, 0); // disk
        put16(zip, 0); // internal attributes
        // The mode sits in the upper 16 bits: 0100644 is 0x81a4 and gives 0x81a40000.
        put32(zip, m.unixMode << 16);
        put32(zip, static_cast<quint32>(offsets[i]));
        zip += m.name;
        zip += extra;
    }
    // Measured before any end record is appended, so it covers the directory entries alone.
    const quint64 directorySize = static_cast<quint64>(zip.size()) - directoryStart;
    if (zip64End) {
        const quint64 recordStart = static_cast<quint64>(zip.size());
        put32(zip, 0x06064b50);
        // 2 + 2 + 4 + 4 bytes, then four 8-byte fields: 44.
        put64(zip, 44); // the record's size after this field
        put16(zip, (3 << 8) | 45);
        put16(zip, 45);
        put32(zip, 0);
        put32(zip, 0);
        put64(zip, static_cast<quint64>(members.size()));
        put64(zip, static_cast<quint64>(members.size()));
        put64(zip, directorySize);
        put64(zip, directoryStart);
        put32(zip, 0x07064b50);
        put32(zip, 0);
        // The locator points back to the first byte of the zip64 record, hence recordStart was
        // saved before writing it.
        put64(zip, recordStart);
        put32(zip, 1);
        put32(zip, 0x06054b50);
        put16(zip, 0);
        put16(zip, 0);
        // These markers send a reader to the zip64 record for the counts, size and offset.
        put16(zip, 0xffff);
        put16(zip, 0xffff);
        put32(zip, 0xffffffff);
        put32(zip, 0xffffffff);
        put16(zip, 0);
        return zip;
    }
    // With no members this record is the whole archive: 22 bytes, with counts, size and offset all
    // 0.
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<quint16>(members.size()));
    put16(zip, static_cast<quint16>(members.size()));
    put32(zip, static_cast<quint32>(directorySize));
    put32(zip, static_cast<quint32>(directoryStart));
    put16(zip, 0);
    return zip;
}

// Replaces an existing file; a failed open or a short write returns false.
bool ZipMaker::writeBytes(const QString& zipFile, const QByteArray& bytes)
{
    QFile file(zipFile);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

quint32 ZipMaker::crc32(const QByteArray& data)
{
    // Built once, on the first call: each entry is the effect of shifting one byte value through
    // eight steps.
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (const char byte : data)
        crc = table[(crc ^ static_cast<quint8>(byte)) & 0xff] ^ (crc >> 8);
    // The final inversion cancels the initial value for empty input, whose checksum is therefore
    // 0.
    return crc ^ 0xffffffffu;
}

QByteArray ZipMaker::toGbk(const QString& text)
{
    return ChineseCodePage::encode(text);
}

// Draws from a small vocabulary, so words recur and deflate finds repeats. The order of random
// draws is part of the result: adding or moving one changes the bytes for every seed.
QByteArray ZipMaker::textLikeBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QList<QByteArray> words;
    for (int i = 0; i < 512; ++i) {
        // Words have 2 to 10 letters, as bounded(9) yields 0 to 8.
        QByteArray word(2 + random.bounded(9), '\0');
        for (char& c : word)
            c = static_cast<char>('a' + random.bounded(26));
        words << word;
    }
    QByteArray result;
    // The last round can overshoot by at most 10 bytes, a 10-letter word and its separator added
    // at size - 1, so 16 spare bytes avoid a reallocation; truncate then cuts to the exact size.
    result.reserve(size + 16);
    while (result.size() < size) {
        result += words[random.bounded(words.size())];
        result += random.bounded(12) == 0 ? '\n' : ' ';
    }
    result.truncate(size);
    return result;
}
