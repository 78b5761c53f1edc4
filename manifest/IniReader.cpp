#include "manifest/IniReader.h"

#include "platform/ChineseCodePage.h"

#include <QByteArrayView>
#include <QFile>
#include <QStringDecoder>
#include <QStringView>

namespace {

// The reader this replaces hands back at most this many characters.
constexpr qsizetype MaxValueLength = 127;

QString decodeStrictUtf8(QByteArrayView bytes, bool* ok)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    *ok = !decoder.hasError();
    return text;
}

QString decodeIniBytes(const QByteArray& bytes)
{
    const QByteArrayView view(bytes);
    if (view.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringConverter::Utf16LE).decode(view.sliced(2));
    if (view.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringConverter::Utf16BE).decode(view.sliced(2));
    if (view.startsWith("\xEF\xBB\xBF"))
        return QStringDecoder(QStringConverter::Utf8).decode(view.sliced(3));

    bool valid = false;
    QString text = decodeStrictUtf8(view, &valid);
    if (valid)
        return text;
    // Files written by Chinese Windows tools without a BOM are in the ANSI code page, which
    // GB18030 contains.
    return ChineseCodePage::decode(view);
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Only blanks and tabs: other control or Unicode spaces belong to the value.
QStringView trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

QStringView unquote(QStringView value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        return value.sliced(1, value.size() - 2);
    return value;
}

// Calls lineHandler for every line of text, whatever its line end; stops when it returns false.
template <typename Handler> void forEachLine(QStringView text, Handler lineHandler)
{
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        if (!lineHandler(text.sliced(start, end - start)))
            return;
        if (end >= text.size())
            return;
        start = end + ((text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1);
    }
}

QString findValue(QStringView text, QStringView section, QStringView key)
{
    enum class Where
    {
        BeforeSection,
        OtherSection,
        InSection
    };
    Where where = Where::BeforeSection;
    QString result;

    forEachLine(text, [&](QStringView rawLine) {
        const QStringView line = trimBlanks(rawLine);
        // A heading is a name in square brackets; a text line that merely starts with "[" (an
        // announcement such as "[说明"), opens nothing and ends nothing.
        const qsizetype close = line.startsWith(u'[') ? line.indexOf(u']') : -1;
        if (close > 0) {
            if (where == Where::InSection)
                return false; // only the first section of that name counts
            const QStringView name = trimBlanks(line.sliced(1, close - 1));
            where = name.compare(section, Qt::CaseInsensitive) == 0 ? Where::InSection : Where::OtherSection;
            return true;
        }
        if (where != Where::InSection || line.startsWith(u';'))
            return true;
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            return true;
        if (trimBlanks(line.first(equals)).compare(key, Qt::CaseInsensitive) != 0)
            return true;
        QStringView value = unquote(trimBlanks(line.sliced(equals + 1)));
        // The platform's reader hands the value over as a C string: it ends at its first NUL.
        const qsizetype nul = value.indexOf(QChar(u'\0'));
        if (nul >= 0)
            value.truncate(nul);
        result = value.first(qMin(value.size(), MaxValueLength)).toString();
        return false;
    });
    return result;
}

} // namespace

QString profile_value(const QString& section, const QString& key, const QString& file)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = input.readAll();
    return findValue(decodeIniBytes(bytes), section, key);
}
