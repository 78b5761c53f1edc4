#pragma once

#include <string>

namespace tqcn_extract {

// Why a folder was not emptied; Emptied also when some entries could not be removed (they stay for
// the next run, as an emptier running beside movers expects).
struct EmptyingOutcome
{
    enum class Kind
    {
        Emptied,
        Missing,  // nothing there: nothing to empty
        Link,     // a link (or junction) stands there: what it leads to is not ours
        Unusable, // a file stands there, or it cannot be opened
    };
    Kind kind = Kind::Emptied;
    std::string text; // for the player, empty for Emptied and Missing
};

// Removes everything below top/inside ('/'-separated; inside may be empty) but that folder itself.
// Neither top's last element nor any element of inside may be a link: each is opened without
// following one and held while its content goes, so nothing swapped in meanwhile is followed.
// Links met below are removed as links, never entered. Folders without the owner's rights get them
// first (a member extracted with a restrictive mode). On Linux the depth of the tree does not
// matter: one folder is open at a time and none is named by its full path.
EmptyingOutcome emptyFolder(const std::string& top, const std::string& inside = {});

} // namespace tqcn_extract
