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

} // namespace tqcn_extract
