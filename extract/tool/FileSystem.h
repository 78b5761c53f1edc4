#pragma once

#include <functional>
#include <string>

// The few file-system calls a transaction needs, each with its durability stated. Paths are UTF-8
// with '/' separators. Errors come back as a category and a readable text; nothing throws.
namespace tqcn_extract::fs {

enum class ErrorKind
{
    None,
    InUse,    // held by another program, or no permission to change it
    DiskFull, // no space or quota left
    Other,
};

struct Error
{
    ErrorKind kind = ErrorKind::None;
    std::string text;
    explicit operator bool() const { return kind != ErrorKind::None; }
};

enum class Kind
{
    Missing,
    File, // a regular file, or a link that is itself a file name (not followed)
    Folder,
};

// What lies at path, without following a final symbolic link; earlier parts of the path (a `lib`
// that is the player's link to another disk) are followed.
Kind kindOf(const std::string& path);
// kindOf() and, for a regular file, permissions() in one look.
struct Status
{
    Kind kind = Kind::Missing;
    unsigned permissions = 0;
};
Status statusOf(const std::string& path);
// The same, following links all the way: whether a folder can be entered there.
bool isFolder(const std::string& path);

#ifndef _WIN32
// A failed system call's errno as an error of the kind the player can act on, with its text.
Error errnoError(const std::string& what, int code);
#endif

// Moves a file onto to, replacing what is there in one step. Across file systems (a target below a
// link to another disk) the content is copied to to + partSuffix beside it, flushed, renamed into
// place and only then is from removed; a crash leaves at most that part file behind, and the move
// succeeds only once from is gone.
Error moveReplacing(const std::string& from, const std::string& to);
// Runs attempt again while it fails with a refusal (ErrorKind::InUse), for about two seconds.
Error retryingRefusals(const std::function<Error()>& attempt);
inline constexpr const char* partSuffix = ".tqcn-part";

// Writes content to path durably: a part file flushed to disk, renamed over path, the folder flushed.
Error writeDurably(const std::string& path, const std::string& content);
// Appends one line and flushes it to disk.
Error appendDurably(const std::string& path, const std::string& line);
bool readWhole(const std::string& path, std::string* content);

// Flushes what was written into the file system holding path (every file at once where the system
// can; each file below path otherwise).
void flushFileSystem(const std::string& path);
// Starts writing back what was written into the file system holding path, so that a later
// flushFileSystem() has less to wait for; durable only after that. Does nothing where the system
// cannot do it cheaply.
void startFlush(const std::string& path);
void flushFolder(const std::string& folder);

// Moves, removals and links that the system refuses for a moment (a virus scanner holding the
// file) are tried again for about two seconds before they fail.
Error makeFolders(const std::string& folder);
// Nothing to do when nothing is there. Removes an empty folder too.
Error removeFile(const std::string& path);
// An empty folder is removed; one that holds anything, or is not there, stays without an error.
Error removeFolderIfEmpty(const std::string& folder);
// Everything below path, whatever fails on the way; only for what holds nothing that must be kept.
void removeTree(const std::string& path);

// Another name for the same content (a hard link), or a copy where links cannot be made.
Error linkOrCopy(const std::string& from, const std::string& to);

// Permission bits of a file (0 where the system has none), and setting them.
unsigned permissions(const std::string& path);
Error setPermissions(const std::string& path, unsigned bits);

std::string parentOf(const std::string& path);

// An exclusive lock on a file (made when missing), held until the object is destroyed. The system
// releases it when the holder dies, so a killed run never leaves a lock that blocks the next one.
// Two locks on the same file conflict also within one process.
class ExclusiveLock
{
public:
    enum class Outcome
    {
        Acquired,
        Busy,   // another holder has it
        Failed, // the lock file cannot be made or opened
    };

    ExclusiveLock() = default;
    ~ExclusiveLock();
    ExclusiveLock(ExclusiveLock&& other) noexcept;
    ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // Never waits. *error tells why for Failed.
    Outcome tryAcquire(const std::string& path, Error* error = nullptr);
    bool held() const;
    void release();

private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_descriptor = -1;
#endif
};

} // namespace tqcn_extract::fs
