#pragma once

#include <set>
#include <string>
#include <vector>

namespace tqcn_extract {

// The journal and the backup index are read back from disk, where anything may have happened to
// them since they were written: each path they name is checked before anything is done with it.

// True for a relative, '/'-separated path with no empty, "." or ".." element, no drive, UNC or
// stream form (no ':' and no '\'), and no control characters.
bool isSafeRelativePath(const std::string& path);

// Decides whether a path read back may be acted on below root: it must be a safe relative path
// whose folder, with every link on the way followed, lies within root, or within the target of one
// of the links that the bookkeeping recorded when it was written (the player's own `lib` on another
// disk, say) and that is still a link below root. Any other link leads out and is refused.
class PathGuard
{
public:
    explicit PathGuard(const std::string& root, const std::vector<std::string>& knownLinks = {});

    bool allows(const std::string& relative) const;

    // The folders on the way to each path that are links now (relative to root, sorted): what the
    // bookkeeping records so that reading it back may pass through them again.
    static std::vector<std::string> linksOnTheWay(const std::string& root,
                                                  const std::vector<std::string>& paths);

private:
    std::string m_root;
    std::vector<std::string> m_bases; // canonical, each element compared whole
    // Thousands of files share a few dozen folders: each is resolved once.
    mutable std::set<std::string> m_allowedFolders;
};

} // namespace tqcn_extract
