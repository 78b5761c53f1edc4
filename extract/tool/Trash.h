#pragma once

#include "extract/tool/FileSystem.h"

#include <string>

namespace tqcn_extract {

// The working folder's trash (tqcn/trash/): what must go is renamed in here in one call, so that
// the run can report at once; freeing the blocks (slow on disks that wait for every discard, and
// under virus scanners) happens later, off the critical path, by emptyTrash().
//
// Every move goes into a fresh folder of its own below the trash, made by the mover, so that an
// emptier running at the same time (the updater's, on a worker thread) never meets a half-made
// entry of ours that it could take for its own, and a mover whose fresh folder the emptier took
// meanwhile simply makes another.
class Trash
{
public:
    explicit Trash(std::string folder) : m_folder(std::move(folder)) {}

    // Moves the file or folder at path into the trash in one rename; nothing to do when it is not
    // there. Fails only when the rename itself keeps failing.
    fs::Error take(const std::string& path) const;
    // take(), and where that fails the item is removed on the spot, so that it is gone either way:
    // only for what holds nothing that must be kept (never a folder that may hold an original).
    void discard(const std::string& path) const;

    // Removes everything in the trash (but the trash folder itself); safe while movers add to it.
    void empty() const;

private:
    std::string m_folder;
};

// The trash of a working folder, emptied: for the updater's background clean-up and the benchmarks.
void emptyTrash(const std::string& workFolder);
// emptyTrash() for a run by hand, which names the working folder itself: refused (false, with the
// reason) when that folder or its trash is a link, since what a link leads to is not the trash's.
bool emptyTrashNamed(const std::string& workFolder, std::string* refusal);

} // namespace tqcn_extract
