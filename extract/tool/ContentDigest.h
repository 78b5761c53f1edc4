#pragma once

#include <string>

namespace tqcn_extract {

// A fingerprint of a file's content, to tell whether a file on disk is still the one we installed
// or the original we kept: its size and a 64-bit hash of its bytes, as "<size>:<16 hex digits>".
// Not a security measure (the packages are checked by MD5 before anything is installed); chosen
// to cost little next to the extraction, since every installed and replaced file is read once.
// Empty when the file cannot be read.
std::string contentDigest(const std::string& path);

} // namespace tqcn_extract
