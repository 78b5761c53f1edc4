#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tqcn_extract {

class FolderPin; // one open folder (PinnedFolders.cpp)

// The folders below one root, each opened once and checked as it is opened, so that a path acted
// on later still names a file in the folder that was checked. A path string such as
// "<root>/assets/x/f.lang" is looked up again by the system at every call; a folder on the way
// swapped for a link (or junction) between a check and a move would carry the move out of the
// installation. Here every folder on the way is opened one element at a time, never through a link
// but the recorded ones (the player's own `lib` on another disk, say), and the paths handed out
// lead through what was opened:
//
//  - Linux: "/proc/self/fd/<n>/<name>", where <n> is the open folder itself. The kernel takes that
//    to the opened folder whatever its name is now, and the path stays short however deep the
//    folder lies.
//  - Windows: the folder's ordinary full path (the \\?\ form when it is long), while the folder and
//    every folder above it are held open without sharing deletion: none of them can be renamed or
//    removed meanwhile, so the names keep leading where they led. This also means that a pinned
//    folder cannot be moved or removed by its owner either: release() it first.
//
// Not for use from several threads at once.
class PinnedFolders
{
public:
    enum class Problem
    {
        BadPath,    // not a safe relative path (see isSafeRelativePath)
        Missing,    // a folder on the way is not there: nothing below it to act on
        Link,       // a folder on the way is a link that was not recorded
        NotAFolder, // a file where a folder should be
        CannotOpen, // the system refused (permissions, no /proc, ...)
    };
    struct Refusal
    {
        Problem problem = Problem::CannotOpen;
        std::string text; // for the log, in the player's language
    };

    // root: absolute, '/'-separated UTF-8; links in root itself are followed. recordedLinks: folders
    // relative to root that may be links and are followed.
    PinnedFolders(std::string root, const std::vector<std::string>& recordedLinks);
    ~PinnedFolders();
    PinnedFolders(const PinnedFolders&) = delete;
    PinnedFolders& operator=(const PinnedFolders&) = delete;

    // False when the root itself could not be opened; every call then refuses with the reason.
    bool isOpen() const;

    // A path to `relative` (a file or folder below root, '/'-separated) for ordinary path-based
    // calls, leading through its pinned folder; nothing is made. Refused when a folder on the way
    // is missing, an unrecorded link, a file, or cannot be opened. The path stays valid until
    // kPinned other folders have been asked for since, release() covers it, or this is destroyed.
    std::optional<std::string> pathOf(const std::string& relative, Refusal* why = nullptr);

    // Makes the folder `relativeFolder` and every missing one on the way, one element at a time,
    // never through a link that was not recorded, and pins it. False with the reason otherwise.
    bool makeFolders(const std::string& relativeFolder, Refusal* why = nullptr);

    // Gives up the pins of folder and of everything below it ("" for all but the root), so that
    // they may be moved or removed. Paths handed out through them are no longer valid.
    void release(const std::string& folder);

    // The ordinary path of `relative` below root, for messages only: it is not pinned.
    std::string display(const std::string& relative) const;

    // How many folders stay pinned at most (besides the root and, on Windows, the folders above the
    // pinned ones); the least recently asked for go first.
    static constexpr std::size_t kPinned = 256;

private:
    using PinPointer = std::shared_ptr<const FolderPin>;
    struct Pinned
    {
        PinPointer pin;
        std::uint64_t lastUse = 0;
    };

    // The pinned folder, opened (and made first when `make`) element by element from the nearest
    // pinned folder above it; nullptr with the reason when that cannot be done.
    PinPointer pin(const std::string& folder, bool make, Refusal* why);
    PinPointer walk(const std::string& folder, bool make, Refusal* why) const;
    void remember(const std::string& folder, PinPointer pin);

    std::string m_root;
    std::set<std::string> m_links;
    PinPointer m_rootPin;
    Refusal m_rootRefusal;
    std::map<std::string, Pinned> m_pinned;
    std::uint64_t m_uses = 0;
};

} // namespace tqcn_extract
