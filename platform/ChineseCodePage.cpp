/*
 * Converts between UTF-16 text and Chinese code page bytes. On Windows both directions call the
 * system twice, first for the length and then to fill a buffer of that size; elsewhere Qt's own
 * converters do it in one step.
 */
#include "platform/ChineseCodePage.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QStringDecoder>
#include <QStringEncoder>
#endif

namespace ChineseCodePage {

#ifdef Q_OS_WIN

namespace {

constexpr UINT Gb18030 = 54936;
constexpr UINT Gbk = 936;

UINT availableCodePage()
{
    // Both directions ask here, so they agree on the code page.
    return IsValidCodePage(Gb18030) ? Gb18030 : Gbk;
}

} // namespace

QString decode(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    const UINT codePage = availableCodePage();
    const int inLength = static_cast<int>(bytes.size());
    // The explicit length means the input needs no closing NUL and none is counted in the result.
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), inLength, nullptr, 0);
    if (length <= 0)
        return {};
    QString text(length, Qt::Uninitialized);
    // wchar_t has 16 bits on Windows, like QChar, which makes the cast fit.
    MultiByteToWideChar(codePage, 0, bytes.data(), inLength, reinterpret_cast<wchar_t*>(text.data()), length);
    return text;
}

QByteArray encode(QStringView text)
{
    if (text.isEmpty())
        return {};
    const UINT codePage = availableCodePage();
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    const int inLength = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(codePage, 0, wide, inLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    QByteArray bytes(length, Qt::Uninitialized);
    WideCharToMultiByte(codePage, 0, wide, inLength, bytes.data(), length, nullptr, nullptr);
    return bytes;
}

#else

QString decode(QByteArrayView bytes)
{
    return QStringDecoder("GB18030").decode(bytes);
}

QByteArray encode(QStringView text)
{
    return QStringEncoder("GB18030").encode(text);
}

#endif

} // namespace ChineseCodePage
