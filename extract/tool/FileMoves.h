#pragma once

#include "extract/tool/FileSystem.h"

#include <string>

// The renames a commit makes where the system has a call that does more in one step than a plain
// rename: swapping two files, and moving a file only where nothing is in the way. Where the system
// (or the file system, or a move across disks) has no such call, Unsupported tells the caller to
// take the plain way; nothing has changed then.
namespace tqcn_extract::fs {

enum class Swap
{
    Exchanged,   // a now holds what b held, and b what a held
    Missing,     // one of them is not there: nothing changed
    Unsupported, // no single call for it here: nothing changed
    Failed,      // *error says why: nothing changed
};
Swap exchange(const std::string& a, const std::string& b, Error* error);

enum class Place
{
    Moved,
    Occupied,    // something is at to: nothing changed
    Unsupported, // no single call for it here (or to is on another disk): nothing changed
    Failed,
};
Place moveIfFree(const std::string& from, const std::string& to, Error* error);

// Which file lies at path (a link itself, not followed): equal texts name the same file for as long
// as it exists. Empty where the system gives nothing cheap, or nothing is there.
std::string identityOf(const std::string& path);

} // namespace tqcn_extract::fs
