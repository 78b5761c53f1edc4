#pragma once

#include "extract/tool/FileSystem.h"

#include <functional>
#include <string>

// A test's hand in the file layer: every call that changes the disk asks it first and may be told
// to fail as the system would (no space, access denied), and the layer can be made to behave as it
// does on Windows (no swap in one call, no hard links) on any system. The program never installs
// one; without it each check is one load of a null pointer.
namespace tqcn_extract::fs {

enum class Call
{
    Rename,     // a rename (or a move that may copy across disks)
    Exchange,   // two files trading places in one call
    MakeFolder, // one folder made
    Write,      // a file opened for writing, written or appended to
    Flush,      // a file or folder flushed to disk
    Remove,     // a file or an empty folder removed
    Link,       // a second name for a file
    SetMode,    // permission bits or the read-only mark set
};
const char* callName(Call call);

struct Seam
{
    // Asked before each call with the path it acts on (the source of a move); an error it returns is
    // reported as the call's own, and the call is not made. Called from one thread at a time.
    std::function<Error(Call call, const std::string& path)> before;
    // No swap in one call and no hard links, as on Windows: the commit takes the two-rename way
    // and the restore copies the originals back.
    bool windowsLike = false;
    // Retries of refused calls happen without waiting (campaigns of thousands of failures).
    bool retryAtOnce = false;
};

// Installs a seam for the life of the object (one at a time, process-wide).
class SeamScope
{
public:
    explicit SeamScope(Seam seam);
    ~SeamScope();
    SeamScope(const SeamScope&) = delete;
    SeamScope& operator=(const SeamScope&) = delete;

private:
    Seam m_seam;
};

namespace seam {
// For the file layer: the error the seam wants this call to fail with (none without a seam).
Error before(Call call, const std::string& path);
bool windowsLike();
bool retryAtOnce();
} // namespace seam

} // namespace tqcn_extract::fs
