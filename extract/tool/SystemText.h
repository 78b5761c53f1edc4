#pragma once

#include <string>
#include <string_view>
#include <system_error>

// Readable UTF-8 texts for system errors, and the conversions a Windows build needs between the
// extractor's UTF-8 strings and the system's wide strings. The extractor writes UTF-8 whatever code
// page the system runs with, so nothing here depends on the process locale.
namespace tqcn_extract {

// The system's description of an error, one line, without a trailing line break.
std::string errorText(const std::error_code& error);
std::string errnoText(int code);

#ifdef _WIN32
std::string windowsErrorText(unsigned long code);
std::string utf8FromWide(std::wstring_view text);
std::wstring wideFromUtf8(std::string_view text);
#endif

} // namespace tqcn_extract
