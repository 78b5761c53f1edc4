#include "tests/support/ZipMaker.h"

#include <QFile>
#include <QRandomGenerator>

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <iconv.h>
#include <locale.h>
#include <memory>

namespace {

// libarchive's zip writer stores a name's bytes as they are and sets the UTF-8 flag for a non-ASCII
// name exactly when the locale's character set is UTF-8. Switching the thread's locale around each
// header therefore picks the flag per member.
class ThreadLocale
{
public:
    explicit ThreadLocale(const char* name)
        : m_locale(newlocale(LC_CTYPE_MASK, name, locale_t(nullptr))),
          m_previous(m_locale ? uselocale(m_locale) : locale_t(nullptr))
    {}
    ~ThreadLocale()
    {
        if (m_locale) {
            uselocale(m_previous);
            freelocale(m_locale);
        }
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

    bool valid() const { return m_locale != locale_t(nullptr); }

private:
    locale_t m_locale;
    locale_t m_previous;
};

struct WriterFree
{
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree
{
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

QString errorText(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("unknown error");
}

// A fixed time keeps the archives the same from run to run.
constexpr time_t kEntryTime = 1'700'000'000;

} // namespace

ZipMaker::ZipMaker(Compression compression) : m_compression(compression) {}

ZipMaker& ZipMaker::addFile(const QString& name, const QByteArray& content)
{
    m_entries.append({Kind::File, name.toUtf8(), true, content});
    return *this;
}

ZipMaker& ZipMaker::addFolder(const QString& name)
{
    m_entries.append({Kind::Folder, name.toUtf8(), true, {}});
    return *this;
}

ZipMaker& ZipMaker::addSymlink(const QString& name, const QString& target)
{
    m_entries.append({Kind::Symlink, name.toUtf8(), true, target.toUtf8()});
    return *this;
}

ZipMaker& ZipMaker::addRawFile(const QByteArray& storedName, const QByteArray& content)
{
    m_entries.append({Kind::File, storedName, false, content});
    return *this;
}

ZipMaker& ZipMaker::addGbkFile(const QString& name, const QByteArray& content)
{
    return addRawFile(toGbk(name), content);
}

ZipMaker& ZipMaker::setPassphrase(const QByteArray& passphrase)
{
    m_passphrase = passphrase;
    return *this;
}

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
    if (archive_write_set_options(writer.get(), compression) != ARCHIVE_OK)
        return fail(errorText(writer.get()));
    if (!m_passphrase.isEmpty()) {
        if (archive_write_set_options(writer.get(), "zip:encryption=zipcrypt") != ARCHIVE_OK ||
            archive_write_set_passphrase(writer.get(), m_passphrase.constData()) != ARCHIVE_OK)
            return fail(errorText(writer.get()));
    }
    if (archive_write_open_filename(writer.get(), QFile::encodeName(zipFile).constData()) != ARCHIVE_OK)
        return fail(errorText(writer.get()));

    for (const Entry& e : m_entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), e.storedName.constData());
        archive_entry_set_mtime(entry.get(), kEntryTime, 0);
        switch (e.kind) {
        case Kind::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), e.content.size());
            break;
        case Kind::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case Kind::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_copy_symlink(entry.get(), e.content.constData());
            break;
        }

        {
            const char* localeName = e.utf8Flag ? "C.UTF-8" : "C";
            const ThreadLocale locale(localeName);
            if (!locale.valid())
                return fail(QStringLiteral("locale %1 missing").arg(QLatin1StringView(localeName)));
            if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
                return fail(errorText(writer.get()));
        }
        if (e.kind == Kind::File && !e.content.isEmpty() &&
            archive_write_data(writer.get(), e.content.constData(), e.content.size()) != e.content.size())
            return fail(errorText(writer.get()));
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return fail(errorText(writer.get()));
    return true;
}

QByteArray ZipMaker::toGbk(const QString& text)
{
    const iconv_t converter = iconv_open("CP936", "UTF-8");
    if (converter == iconv_t(-1))
        return {};
    QByteArray in = text.toUtf8();
    QByteArray out(in.size() * 2 + 4, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t converted = iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(converter);
    if (converted == std::size_t(-1))
        return {};
    out.truncate(out.size() - static_cast<qsizetype>(outLeft));
    return out;
}

QByteArray ZipMaker::textLikeBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QList<QByteArray> words;
    for (int i = 0; i < 512; ++i) {
        QByteArray word(2 + random.bounded(9), '\0');
        for (char& c : word)
            c = static_cast<char>('a' + random.bounded(26));
        words << word;
    }
    QByteArray result;
    result.reserve(size + 16);
    while (result.size() < size) {
        result += words[random.bounded(words.size())];
        result += random.bounded(12) == 0 ? '\n' : ' ';
    }
    result.truncate(size);
    return result;
}
