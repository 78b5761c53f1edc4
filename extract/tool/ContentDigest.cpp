#include "extract/tool/ContentDigest.h"

#include <array>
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

std::uint64_t load64(const unsigned char* p)
{
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// Four independent lanes over 32-byte stripes, mixed at the end: fast and well spread.
class StripeHash
{
public:
    void stripe(const unsigned char* p)
    {
        for (int lane = 0; lane < 4; ++lane) {
            m_lanes[lane] += load64(p + 8 * lane) * kPrime2;
            m_lanes[lane] = rotl(m_lanes[lane], 31) * kPrime1;
        }
    }

    std::uint64_t finish(const unsigned char* tail, std::size_t tailSize, std::uint64_t length) const
    {
        std::uint64_t h =
            rotl(m_lanes[0], 1) + rotl(m_lanes[1], 7) + rotl(m_lanes[2], 12) + rotl(m_lanes[3], 18);
        for (const std::uint64_t lane : m_lanes)
            h = (h ^ (rotl(lane * kPrime2, 31) * kPrime1)) * kPrime1 + kPrime4;
        h += length;
        for (std::size_t i = 0; i < tailSize; ++i)
            h = rotl(h ^ (tail[i] * kPrime5), 11) * kPrime1;
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime3;
        h ^= h >> 32;
        return h;
    }

private:
    std::array<std::uint64_t, 4> m_lanes{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
};

} // namespace

std::string contentDigest(const std::string& path)
{
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in)
        return {};
    constexpr std::size_t kBlock = std::size_t{1} << 20; // a multiple of the 32-byte stripe
    std::vector<unsigned char> buffer(kBlock);
    StripeHash hash;
    std::uint64_t length = 0;
    std::size_t pending = 0;
    for (;;) {
        in.read(reinterpret_cast<char*>(buffer.data() + pending),
                static_cast<std::streamsize>(kBlock - pending));
        const auto got = static_cast<std::size_t>(in.gcount());
        length += got;
        pending += got;
        const std::size_t whole = pending / 32 * 32;
        for (std::size_t at = 0; at < whole; at += 32)
            hash.stripe(buffer.data() + at);
        std::memmove(buffer.data(), buffer.data() + whole, pending - whole);
        pending -= whole;
        if (!in) {
            if (in.bad())
                return {};
            break;
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(hash.finish(buffer.data(), pending, length)));
    return std::to_string(length) + ':' + hex;
}

} // namespace tqcn_extract
