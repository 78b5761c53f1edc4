#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tqcn_extract {

// A fingerprint of a file's content, to tell whether a file on disk is still the one we installed
// or the original we kept: its size and a 64-bit hash of its bytes, as "<size>:<16 hex digits>".
// Not a security measure (the packages are checked by MD5 before anything is installed); chosen
// to cost little next to the extraction, since every installed and replaced file is read once.
//
// Fed piece by piece, so that a file's digest can be taken while it is being written; the pieces
// may be of any size, the digest depends only on the bytes.
class ContentHasher
{
public:
    void add(const void* data, std::size_t size);
    std::string digest() const;

private:
    // Four independent lanes over 32-byte stripes, mixed at the end: fast and well spread.
    void stripe(const unsigned char* p);

    std::array<std::uint64_t, 4> m_lanes{0x9E3779B185EBCA87ull + 0xC2B2AE3D27D4EB4Full, 0xC2B2AE3D27D4EB4Full,
                                         0, 0 - 0x9E3779B185EBCA87ull};
    std::array<unsigned char, 32> m_tail{};
    std::size_t m_pending = 0;
    std::uint64_t m_length = 0;
};

// The digest of a file on disk; empty when the file cannot be read.
std::string contentDigest(const std::string& path);

} // namespace tqcn_extract
