/*
 * Turns system error codes into UTF-8 text for the log. On Windows, codes of the system category
 * are looked up as wide messages and converted; other errors use the standard library's message.
 * Each route ends in trimmed(), so a caller never gets an empty text.
 */
#include "extract/tool/SystemText.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tqcn_extract {

namespace {

std::string trimmed(std::string text)
{
    // A Windows message ending in ". \r\n" loses three characters here and keeps its full stop;
    // breaks inside the text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "未知错误" : text;
}

} // namespace

#ifdef _WIN32

std::string utf8FromWide(std::wstring_view text)
{
    if (text.empty())
        return {};
    const int inLength = static_cast<int>(text.size());
    // The first call only measures; with an explicit input length, no terminator is counted.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), inLength, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring wideFromUtf8(std::string_view text)
{
    if (text.empty())
        return {};
    const int inLength = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), inLength, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), inLength, out.data(), length);
    return out;
}

// FormatMessageA would give the text in the system's code page; the wide form converts exactly.
std::string windowsErrorText(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer; inserts
    // such as %1 stay as written, since no arguments are passed.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer)
        text = utf8FromWide(std::wstring_view(buffer, length));
    if (buffer)
        LocalFree(buffer);
    // Filled in before trimmed(), whose own fallback would lose the code.
    if (text.empty())
        text = "系统错误 " + std::to_string(code);
    return trimmed(text);
}

#endif

std::string errorText(const std::error_code& error)
{
#ifdef _WIN32
    // Generic-category values are errno numbers, which FormatMessageW would take for unrelated
    // Windows codes.
    if (error.category() == std::system_category())
        return windowsErrorText(static_cast<unsigned long>(error.value()));
#endif
    return trimmed(error.message());
}

std::string errnoText(int code)
{
    return trimmed(std::strerror(code));
}

} // namespace tqcn_extract
