#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tqcn_extract {

// The path, relative to the destination, that an archive member may be written to: elements joined
// by '/', without empty or "." elements; empty for a name such as "./" that means the destination
// itself. nullopt (with the reason in *refusal) for a name that could
// reach outside the destination on any system: absolute, UNC, with a drive letter or any other ':',
// or with a ".." element. A backslash counts as a separator, as it does for the Windows tools that
// write many of our archives. The name must already be decoded to UTF-8, where a '\\' byte can never
// be part of a multi-byte character.
std::optional<std::string> memberPath(std::string_view name, std::string* refusal);

// A member name as stored without the zip UTF-8 flag, decoded to UTF-8. Zip tools on Linux and macOS
// store UTF-8 without setting the flag and those on Chinese Windows store code page 936; a name that
// is valid UTF-8 is taken as UTF-8 (CP936 text is almost never valid UTF-8, while UTF-8 text often
// happens to be valid CP936), any other as CP936. nullopt when it is neither.
std::optional<std::string> decodeMemberName(std::string_view stored);

// The name for a message: valid UTF-8 as it is, any other byte and control characters as \xNN, so
// that a refused name is still recognisable in the log.
std::string printableName(std::string_view name);

} // namespace tqcn_extract
