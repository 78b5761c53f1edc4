/*
 * Computes a digest incrementally: add cuts its input into 32-byte stripes for the four lanes and
 * keeps the remainder in m_tail, and digest folds lanes, length and remainder into one number.
 * contentDigest drives the same hasher over a file, block by block.
 */
#include "extract/tool/ContentDigest.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tqcn_extract {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

constexpr std::uint64_t rotl(std::uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

// Copied because p may be unaligned, and swapped on big-endian machines so that the same bytes
// give the same digest everywhere.
std::uint64_t load64(const unsigned char* p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

} // namespace

// Between calls m_pending stays below 32. With 20 bytes pending, adding 50 takes 12 to complete a
// stripe, hashes 32 of the other 38 in place and keeps 6.
void ContentHasher::add(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_length += size;
    if (m_pending > 0) {
        const std::size_t take = std::min(size, m_tail.size() - m_pending);
        std::memcpy(m_tail.data() + m_pending, bytes, take);
        m_pending += take;
        bytes += take;
        size -= take;
        if (m_pending < m_tail.size())
            return;
        stripe(m_tail.data());
        m_pending = 0;
    }
    const std::size_t whole = size / 32 * 32;
    for (std::size_t at = 0; at < whole; at += 32)
        stripe(bytes + at);
    m_pending = size - whole;
    std::memcpy(m_tail.data(), bytes + whole, m_pending);
}

void ContentHasher::stripe(const unsigned char* p)
{
    for (int lane = 0; lane < 4; ++lane) {
        m_lanes[lane] += load64(p + 8 * lane) * kPrime2;
        m_lanes[lane] = rotl(m_lanes[lane], 31) * kPrime1;
    }
}

// Works on copies of the lanes, so more data may be added afterwards and a new digest taken.
std::string ContentHasher::digest() const
{
    std::uint64_t h = rotl(m_lanes[0], 1) + rotl(m_lanes[1], 7) + rotl(m_lanes[2], 12) + rotl(m_lanes[3], 18);
    for (const std::uint64_t lane : m_lanes)
        h = (h ^ (rotl(lane * kPrime2, 31) * kPrime1)) * kPrime1 + kPrime4;
    h += m_length;
    for (std::size_t i = 0; i < m_pending; ++i)
        h = rotl(h ^ (m_tail[i] * kPrime5), 11) * kPrime1;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::to_string(m_length) + ':' + hex;
}

std::string contentDigest(const std::string& path)
{
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in)
        return {};
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    std::vector<char> buffer(kBlock);
    ContentHasher hash;
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(kBlock));
        // The last read usually comes up short and fails the stream, so its bytes are added before
        // the state is looked at.
        hash.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (!in) {
            // A read error must not pass off the digest of a truncated file as the whole; an empty
            // file still gets a digest, starting with "0:".
            if (in.bad())
                return {};
            break;
        }
    }
    return hash.digest();
}

} // namespace tqcn_extract
