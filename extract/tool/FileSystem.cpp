/*
 * Reads, writes, moves, links and locks files through the system's own calls, and turns failures
 * into an Error whose kind decides what happens next: InUse makes retrying() try again, while the
 * other kinds come back at once. New content goes to a part file beside its target, is flushed,
 * and is then renamed over it by renameOnce(), so the target name shows either the old or the new
 * content; copyInto() and writeDurably() share that order. Many of the changing steps first ask
 * seam::before(), which can return an Error in place of the real call. ExclusiveLock stands apart
 * and owns one open handle or descriptor for as long as it holds its lock.
 */
#include "extract/tool/FileSystem.h"

#include "extract/tool/FaultSeam.h"
#include "extract/tool/SystemText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tqcn_extract::fs {

namespace {

// Going through u8string tells std::filesystem that the bytes are UTF-8. A path built from the
// plain std::string would be read in the active code page on Windows, and Chinese names could end
// up as other names.
std::filesystem::path native(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

#ifdef _WIN32

std::wstring wide(const std::string& path)
{
    return native(path).wstring();
}

// Call this directly after the failing call, since a later system call may overwrite the code it
// reads. Access denied and write protection count as InUse, like a sharing violation, because a
// file briefly held by another program can be reported that way too; so these are retried as well.
Error lastError(const std::string& what)
{
    const DWORD code = GetLastError();
    Error error;
    switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        error.kind = ErrorKind::InUse;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        error.kind = ErrorKind::DiskFull;
        break;
    default:
        error.kind = ErrorKind::Other;
        break;
    }
    error.text = what + ": " + windowsErrorText(code);
    return error;
}

// *otherVolume is set only by a real failed move, so the caller starts it at false. A move to
// another volume gets the kind Other, which ends retrying() at once instead of waiting two seconds
// for something that cannot change.
Error renameOnce(const std::string& from, const std::string& to, bool* otherVolume)
{
    if (Error injected = seam::before(Call::Rename, from))
        return injected;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and is copied by hand so that
    // the replacement stays a single step.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    *otherVolume = GetLastError() == ERROR_NOT_SAME_DEVICE;
    return lastError("rename " + from + " -> " + to);
}

// FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing is
// written here. CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
bool flushPath(const std::string& path, bool folder)
{
    const HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(handle) != 0;
    CloseHandle(handle);
    return flushed;
}

#else

Error lastError(const std::string& what)
{
    return errnoError(what, errno);
}

// rename() replaces an existing file in one step but works only within one file system; EXDEV
// reports the other case, and moveReplacing() then copies. errnoError() files EXDEV under Other,
// so it is not retried.
Error renameOnce(const std::string& from, const std::string& to, bool* otherVolume)
{
    if (Error injected = seam::before(Call::Rename, from))
        return injected;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return {};
    *otherVolume = errno == EXDEV;
    return lastError("rename " + from + " -> " + to);
}

// Opens the file a second time just for fsync, which writes back the file's data no matter which
// descriptor wrote it. Callers must therefore have emptied their own stream buffers first, as
// fsync knows nothing of those.
bool flushPath(const std::string& path, bool folder)
{
    const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

#endif

// A virus scanner, an indexer or a backup program holds a file it has just seen for a moment, and
// the system refuses to move or remove it meanwhile (a sharing violation, or access denied): such a
// refusal is tried again for about two seconds before it counts.
Error retrying(const std::function<Error()>& attempt)
{
    // The waits add up to 2000 ms and allow at most ten attempts: one before the loop and one
    // after each wait. They start short, so a file held for 25 ms costs only the first two waits,
    // 30 ms.
    static constexpr int waitsMs[] = {10, 20, 40, 80, 150, 250, 400, 500, 550};
    Error error = attempt();
    for (const int wait : waitsMs) {
        if (error.kind != ErrorKind::InUse)
            break;
        // The seam can drop the waits but not the repeats, so the number of attempts stays the
        // same.
        if (!seam::retryAtOnce())
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        error = attempt();
    }
    return error;
}

Error flush(const std::string& path, bool folder)
{
    if (Error injected = seam::before(Call::Flush, path))
        return injected;
    if (!flushPath(path, folder))
        return lastError("flush " + path);
    return {};
}

// The counterpart of lastError() for std::filesystem calls, which report through an error_code. It
// has to sort refusals into InUse as lastError() does, or removeFile() would give up on the first
// one.
Error fromErrorCode(const std::string& what, const std::error_code& ec)
{
    Error error;
    error.kind = ec == std::errc::no_space_on_device ? ErrorKind::DiskFull
                 : ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                         ec == std::errc::device_or_resource_busy || ec == std::errc::read_only_file_system
                     ? ErrorKind::InUse
                     : ErrorKind::Other;
    error.text = what + ": " + errorText(ec);
    return error;
}

// Copies from to a part file beside to, flushes it and renames it over to.
Error copyInto(const std::string& from, const std::string& to)
{
    // The part file lies in the target's own folder, so the final rename stays within one file
    // system and can be a single step.
    const std::string part = to + partSuffix;
    if (Error injected = seam::before(Call::Write, part))
        return injected;
    std::error_code ec;
    std::filesystem::copy_file(native(from), native(part), std::filesystem::copy_options::overwrite_existing,
                               ec);
    // The flush comes before the rename: otherwise a crash could leave the new name in place with
    // content that had not reached the disk.
    Error error = ec ? fromErrorCode("copy " + from + " -> " + part, ec) : flush(part, false);
    if (!error) {
        bool otherVolume = false;
        error = retrying([&] { return renameOnce(part, to, &otherVolume); });
    }
    // Whichever step failed, the part file goes. The result of that removal is dropped so that the
    // caller gets the first error, which tells the cause.
    if (error)
        removeFile(part);
    return error;
}

} // namespace

#ifndef _WIN32
// The code is passed in instead of read from errno, so a caller can save it, clean up, and report
// it afterwards, as tryAcquire() does around its close().
Error errnoError(const std::string& what, int code)
{
    Error error;
    switch (code) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EROFS:
        error.kind = ErrorKind::InUse;
        break;
    case ENOSPC:
    case EDQUOT:
        error.kind = ErrorKind::DiskFull;
        break;
    default:
        error.kind = ErrorKind::Other;
        break;
    }
    error.text = what + ": " + errnoText(code);
    return error;
}
#endif

Error retryingRefusals(const std::function<Error()>& attempt)
{
    return retrying(attempt);
}

// A failed look counts as Missing, just like an absent name. A link is a File even when it points
// at a folder or at nothing, so removing or replacing it concerns the link and not its target.
Kind kindOf(const std::string& path)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(native(path), ec);
    if (ec || !std::filesystem::exists(status))
        return Kind::Missing;
    return std::filesystem::is_directory(status) ? Kind::Folder : Kind::File;
}

Status statusOf(const std::string& path)
{
#ifdef _WIN32
    const Kind kind = kindOf(path);
    // Windows takes two looks here, and the bits are only 0444 or 0666, derived from the read-only
    // attribute.
    return {kind, kind == Kind::File ? permissions(path) : 0u};
#else
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    if (S_ISDIR(info.st_mode))
        return {Kind::Folder, 0};
    // The mask strips the file type from the mode and keeps the permission, setuid, setgid and
    // sticky bits: 0100644 becomes 0644. A link or a device gets 0, which setPermissions() takes
    // as nothing to set.
    return {Kind::File, S_ISREG(info.st_mode) ? info.st_mode & 07777u : 0u};
#endif
}

bool isFolder(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_directory(native(path), ec);
}

// Tries the plain rename first and copies only when that failed because the target is on another
// volume. Other failures return unchanged, with from still in place.
Error moveReplacing(const std::string& from, const std::string& to)
{
    bool otherVolume = false;
    Error error = retrying([&] { return renameOnce(from, to, &otherVolume); });
    if (!error || !otherVolume)
        return error;
    if ((error = copyInto(from, to)))
        return error;
    // The move counts only once the source is gone: a copy left at both ends would be taken for
    // two files (an added file left behind by an undo, an original filed twice).
    if ((error = removeFile(from)))
        return error;
    // Looks once more although the removal reported no error, because success here promises that
    // from is gone.
    if (kindOf(from) != Kind::Missing)
        return {ErrorKind::Other, "remove " + from + ": still there after the copy to " + to};
    return {};
}

Error writeDurably(const std::string& path, const std::string& content)
{
    // Until the rename, path keeps its old content, so a failure in an earlier step costs only the
    // part file.
    const std::string part = path + partSuffix;
    Error error = seam::before(Call::Write, part);
    if (!error) {
        // Binary mode keeps '\n' from becoming "\r\n" on Windows, and trunc discards what an
        // interrupted run may have left in the part file. The stream closes at the end of this
        // block, before the file is flushed and renamed; Windows could refuse to rename it while
        // it is open.
        std::ofstream out(native(part), std::ios::binary | std::ios::trunc);
        out << content;
        // Hands the buffered bytes to the system now, so that a full disk shows in the stream's
        // state at the check below. This does not yet put them on the disk; flush() does.
        out.flush();
        if (!out)
            error = lastError("write " + part);
    }
    if (!error)
        error = flush(part, false);
    if (!error) {
        bool otherVolume = false;
        error = retrying([&] { return renameOnce(part, path, &otherVolume); });
    }
    if (error) {
        removeFile(part);
        return error;
    }
    // The rename is a change to the folder, which flushing the file does not cover. The new
    // content is already under its name here, so this step does not alter the result.
    flushFolder(parentOf(path));
    return {};
}

Error appendDurably(const std::string& path, const std::string& line)
{
    if (Error injected = seam::before(Call::Write, path))
        return injected;
    {
        // Appending leaves earlier lines as they are and creates a missing file. The block closes
        // the stream before flush() opens the file again by its path.
        std::ofstream out(native(path), std::ios::binary | std::ios::app);
        out << line << '\n';
        out.flush();
        if (!out)
            return lastError("append " + path);
    }
    return flush(path, false);
}

// Returns false and leaves *content alone when the file cannot be opened. An empty file gives true
// and an empty string.
bool readWhole(const std::string& path, std::string* content)
{
    std::ifstream in(native(path), std::ios::binary);
    if (!in)
        return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void flushFileSystem(const std::string& path)
{
#ifdef _WIN32
    // No call flushes a whole volume without administrator rights: each file on its own.
    std::error_code ec;
    // The error_code forms keep the walk from throwing; an error while moving on ends the loop,
    // and the remaining files are not flushed here.
    for (auto it = std::filesystem::recursive_directory_iterator(native(path), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec))
            flushPath(reinterpret_cast<const char*>(it->path().u8string().c_str()), false);
    }
#else
    // path must be a folder: O_DIRECTORY makes the open fail for anything else, and then nothing
    // is flushed. The descriptor only tells syncfs which file system is meant.
    const int fd = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
#ifdef __linux__
    ::syncfs(fd);
#else
    ::sync();
#endif
    ::close(fd);
#endif
}

void startFlush(const std::string& path)
{
#ifdef _WIN32
    // Flushing a file on Windows waits for it; the flush before the journal does it once.
    (void)path;
#else
    // What has been written by now goes out here, which leaves the later flush only what is
    // written after this call.
    flushFileSystem(path);
#endif
}

void flushFolder(const std::string& folder)
{
#ifdef _WIN32
    // Folder entries are written through by NTFS's journal; FlushFileBuffers on a folder handle
    // needs write access and is best effort.
    flushPath(folder, true);
#else
    flushPath(folder, true);
#endif
}

// An existing folder returns before the seam is asked. There is one attempt only; a caller that
// wants a refusal repeated can wrap the call in retryingRefusals().
Error makeFolders(const std::string& folder)
{
    if (kindOf(folder) == Kind::Folder)
        return {};
    if (Error injected = seam::before(Call::MakeFolder, folder))
        return injected;
    std::error_code ec;
    std::filesystem::create_directories(native(folder), ec);
    if (ec)
        return fromErrorCode("create folder " + folder, ec);
    return {};
}

Error removeFile(const std::string& path)
{
    return retrying([&]() -> Error {
        // Checked again on each attempt, so a file that somebody else removed during a wait counts
        // as success.
        if (kindOf(path) == Kind::Missing)
            return {};
        if (Error injected = seam::before(Call::Remove, path))
            return injected;
        std::error_code ec;
        std::filesystem::remove(native(path), ec);
        return ec ? fromErrorCode("remove " + path, ec) : Error{};
    });
}

Error removeFolderIfEmpty(const std::string& folder)
{
    std::error_code ec;
    if (!std::filesystem::is_empty(native(folder), ec) || ec)
        return {}; // not there, not a folder, or holding something: it stays
    // If something was put into the folder since the check, the removal fails with an error and
    // the content stays.
    return removeFile(folder);
}

// Removes path itself too. A symbolic link met on the way is removed as a link; what it points at
// stays.
void removeTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(native(path), ignored);
}

Error linkOrCopy(const std::string& from, const std::string& to)
{
    if (!seam::windowsLike()) {
        // Tells the two results without an error apart: a link was made, or links do not work here
        // and copyInto() must take over. After a link both names share one content, so writing
        // into either file in place changes both.
        bool linked = false;
        const Error error = retrying([&]() -> Error {
            if (Error injected = seam::before(Call::Link, to))
                return injected;
            // Usually nothing is at to: whatever is there is removed only when the link finds it.
            for (int attempt = 0; attempt < 2; ++attempt) {
#ifdef _WIN32
                if (CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr)) {
                    linked = true;
                    return {};
                }
                const DWORD code = GetLastError();
                if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
                    return {}; // no links here: a copy then
#else
                if (::link(from.c_str(), to.c_str()) == 0) {
                    linked = true;
                    return {};
                }
                if (errno != EEXIST)
                    return {};
#endif
                // With a file already at to, the first round fails, this removes it, and the
                // second round links. If a file turns up there again, the loop ends without a link
                // and the copy replaces it.
                if (Error removal = removeFile(to))
                    return removal;
            }
            return {};
        });
        if (error || linked)
            return error;
    }
    return copyInto(from, to);
}

unsigned permissions(const std::string& path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
#else
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return info.st_mode & 07777u;
#endif
}

Error setPermissions(const std::string& path, unsigned bits)
{
    // permissions() gives 0 where there are no bits to speak of, so its result can be passed on
    // here without a check.
    if (bits == 0)
        return {};
    if (Error injected = seam::before(Call::SetMode, path))
        return injected;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastError("attributes of " + path);
    // Only the write bits matter on Windows: 0644 & 0222 is 0200, so read-only is cleared; 0444 &
    // 0222 is 0, so it is set. The other attributes are carried over.
    const DWORD wanted = (bits & 0222u) ? (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})
                                        : (attributes | FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && !SetFileAttributesW(wide(path).c_str(), wanted))
        return lastError("set attributes of " + path);
#else
    if (::chmod(path.c_str(), bits) != 0)
        return lastError("chmod " + path);
#endif
    return {};
}

// "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".", so the result is never empty for these
// and can be opened as a folder. A trailing slash counts as the separator: "a/b/" gives "a/b".
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

ExclusiveLock::~ExclusiveLock()
{
    release();
}

// The new object starts out empty through its member initialisers, so the release() inside the
// assignment finds nothing to drop.
ExclusiveLock::ExclusiveLock(ExclusiveLock&& other) noexcept
{
    *this = std::move(other);
}

#ifdef _WIN32

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept
{
    // Without this test a self-move would release the lock and lose it. The source is emptied
    // below so that its destructor does not close the handle that now belongs here.
    if (this != &other) {
        release();
        m_handle = other.m_handle;
        other.m_handle = nullptr;
    }
    return *this;
}

bool ExclusiveLock::held() const
{
    return m_handle != nullptr;
}

void ExclusiveLock::release()
{
    if (!m_handle)
        return;
    OVERLAPPED overlapped{};
    // The range must match the one tryAcquire() locked: one byte at offset 0. The lock file itself
    // stays; deleting it could let another process lock a new file of the same name while the old
    // one is still held.
    UnlockFileEx(m_handle, 0, 1, 0, &overlapped);
    CloseHandle(m_handle);
    m_handle = nullptr;
}

// A lock held before is given up first, so after Busy or Failed this object holds nothing. *error
// is written only for Failed.
ExclusiveLock::Outcome ExclusiveLock::tryAcquire(const std::string& path, Error* error)
{
    release();
    // Sharing stays open so that a second holder can open the file and learn that it is locked;
    // the handle is not inherited by the processes this one starts.
    const HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (error)
            *error = lastError("open " + path);
        return Outcome::Failed;
    }
    OVERLAPPED overlapped{};
    // Locking one byte is enough, as each holder asks for the same one, and Windows allows it even
    // beyond the end of an empty file.
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return Outcome::Busy;
        if (error)
            *error = {ErrorKind::Other, "lock " + path + ": " + std::system_category().message(int(code))};
        return Outcome::Failed;
    }
    m_handle = handle;
    return Outcome::Acquired;
}

#else

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

bool ExclusiveLock::held() const
{
    // 0 is a valid descriptor, so "none" is -1 and the test includes 0.
    return m_descriptor >= 0;
}

void ExclusiveLock::release()
{
    if (m_descriptor < 0)
        return;
    ::close(m_descriptor); // drops the lock with the last descriptor of this open file
    m_descriptor = -1;
}

ExclusiveLock::Outcome ExclusiveLock::tryAcquire(const std::string& path, Error* error)
{
    release();
    // flock, not fcntl: its locks belong to the open file, so two in one process conflict as two
    // processes do, and a started program does not inherit the descriptor (close-on-exec).
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        if (error)
            *error = lastError("open " + path);
        return Outcome::Failed;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may change errno.
        const int code = errno;
        ::close(descriptor);
        if (code == EWOULDBLOCK)
            return Outcome::Busy;
        if (error)
            *error = errnoError("lock " + path, code);
        return Outcome::Failed;
    }
    m_descriptor = descriptor;
    return Outcome::Acquired;
}

#endif

} // namespace tqcn_extract::fs
