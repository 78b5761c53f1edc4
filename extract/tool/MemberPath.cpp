/*
 * Turns the name stored in an archive into a relative path below the destination, or refuses it
 * with a reason. A name whose encoding is unknown goes through decodeMemberName() first and then
 * memberPath(), because the second byte of a CP936 character can be 0x5C, which memberPath() would
 * take for a backslash and split. utf8SequenceLength() is the shared base: isUtf8() uses it to
 * choose the encoding, and printableName() uses it to find the bytes to escape.
 */
#include "extract/tool/MemberPath.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace tqcn_extract {

namespace {

bool startsWithDriveLetter(std::string_view name)
{
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text)
{
    // text must not be empty, as byte 0 is read without a check; both callers loop only while
    // something is left.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte only, and some lead bytes narrow them: E0 80 would
    // start an overlong form, ED A0 a surrogate, F0 80 an overlong form again, and F4 90 a value
    // past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (text.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    }
    return length;
}

bool isUtf8(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

std::optional<std::string> fromCp936(std::string_view stored)
{
#ifdef _WIN32
    const int inLength = static_cast<int>(stored.size());
    // The first call only measures and the second fills the buffer. MB_ERR_INVALID_CHARS makes
    // bytes that are not CP936 fail instead of turning into replacement characters.
    const int wideLength =
        MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, stored.data(), inLength, nullptr, 0);
    if (wideLength <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, stored.data(), inLength, wide.data(), wideLength);
    const int outLength =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (outLength <= 0)
        return std::nullopt;
    std::string out(static_cast<std::size_t>(outLength), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, out.data(), outLength, nullptr, nullptr);
    return out;
#else
    const iconv_t converter = iconv_open("UTF-8", "CP936");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string in(stored);
    // One CP936 byte never takes more than three bytes of UTF-8.
    std::string out(in.size() * 3 + 4, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t converted = iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(converter);
    if (converted == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    // iconv counts outLeft down as it writes. For the two bytes D6 D0 the buffer has 2 * 3 + 4 =
    // 10 bytes, three are written, seven are left, and the string is cut to 3.
    out.resize(out.size() - outLeft);
    return out;
#endif
}

} // namespace

std::optional<std::string> decodeMemberName(std::string_view stored)
{
    // Plain ASCII and the empty name end here, so fromCp936() gets only names with at least one
    // byte that is not UTF-8.
    if (isUtf8(stored))
        return std::string(stored);
    return fromCp936(stored);
}

std::string printableName(std::string_view name)
{
    std::string result;
    while (!name.empty()) {
        const std::size_t length = utf8SequenceLength(name);
        const auto lead = static_cast<unsigned char>(name[0]);
        if (length == 0 || lead < 0x20 || lead == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
            result += escaped;
            // Only one byte is skipped, so a good character right after a bad byte is still found:
            // D6 followed by "a" gives \xD6a.
            name.remove_prefix(1);
        } else {
            result += name.substr(0, length);
            name.remove_prefix(length);
        }
    }
    return result;
}

std::optional<std::string> memberPath(std::string_view name, std::string* refusal)
{
    const auto refuse = [refusal](const char* reason) -> std::optional<std::string> {
        if (refusal)
            *refusal = reason;
        return std::nullopt;
    };

    if (name.empty())
        return refuse("为空");

    std::string unified(name);
    // Done before the checks, so that they need to know only one separator: "..\x" is caught just
    // like "../x".
    for (char& c : unified) {
        if (c == '\\')
            c = '/';
    }

    // The order decides which reason is given: "//" also starts with '/', and a drive letter also
    // has a ':'. These tests must come before the split, which drops empty elements and would turn
    // "/etc" into "etc".
    if (unified.starts_with("//"))
        return refuse("是网络路径（UNC），会写到目标文件夹之外");
    if (unified.starts_with('/'))
        return refuse("是绝对路径，会写到目标文件夹之外");
    if (startsWithDriveLetter(unified))
        return refuse("带有盘符，会写到目标文件夹之外");
    if (unified.find(':') != std::string::npos)
        return refuse("含有 \":\"，在 Windows 上会写到别的位置");

    std::string result;
    std::size_t start = 0;
    // "a//./b" gives "a", an empty element, "." and "b", and so becomes "a/b". A trailing '/' is
    // lost too: "dir/" and "dir" give the same result.
    while (start <= unified.size()) {
        const std::size_t end = std::min(unified.find('/', start), unified.size());
        const std::string_view element = std::string_view(unified).substr(start, end - start);
        // Only a whole element counts, so "a..b" passes, while "a/../b" is refused even though it
        // would stay inside.
        if (element == "..")
            return refuse("含有 \"..\"，会写到目标文件夹之外");
        if (!element.empty() && element != ".") {
            if (!result.empty())
                result += '/';
            result += element;
        }
        start = end + 1;
    }
    return result;
}

} // namespace tqcn_extract
