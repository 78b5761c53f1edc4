#pragma once

#include <cstdint>

namespace tqcn_extract {

// Caps against zip bombs: the zip reader itself would inflate without bound. The localization
// packages and the host's jars are tens of megabytes with a few thousand members, so these leave
// two orders of magnitude of room while still stopping an archive that would fill the disk or the
// inode table: 8 GiB in all, 4 GiB for one member, 200,000 members (counting every member read,
// also those that are skipped). A member's bytes count as its headers declare them, before anything
// is written, and also when the member then fails; a member without a declared size counts as its
// data arrives.
struct ExtractionLimits
{
    std::uint64_t totalBytes = std::uint64_t{8} << 30;
    std::uint64_t entryBytes = std::uint64_t{4} << 30;
    std::uint64_t entryCount = 200'000;
};

} // namespace tqcn_extract
