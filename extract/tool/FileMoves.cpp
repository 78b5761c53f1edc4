/*
 * Wraps the system's one-step renames and sorts what they answer into outcomes for the caller to
 * branch on. exchange and moveIfFree make their call inside retryingRefusals and ask the seam
 * before each attempt. Expected answers, such as an occupied target, come back as an outcome with
 * an empty Error; other failures carry a text. Where no such call is available, Unsupported is
 * returned without touching *error, so the return value has to be checked first.
 */
#include "extract/tool/FileMoves.h"

#include "extract/tool/FaultSeam.h"
#include "extract/tool/SystemText.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tqcn_extract::fs {

namespace {

#ifdef _WIN32

std::wstring wide(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

#else

// File systems without the call answer EINVAL; old kernels ENOSYS; another disk EXDEV.
bool unsupported(int code)
{
    return code == EINVAL || code == ENOSYS || code == EXDEV || code == ENOTSUP;
}

#endif

} // namespace

Swap exchange(const std::string& a, const std::string& b, Error* error)
{
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (seam::windowsLike())
        return Swap::Unsupported;
    // Holds when the seam injects an error before the call could set an outcome.
    Swap swap = Swap::Failed;
    *error = retryingRefusals([&]() -> Error {
        if (Error injected = seam::before(Call::Exchange, a))
            return injected;
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
            swap = Swap::Exchanged;
            return {};
        }
        // Saved at once, since building the message below may change errno.
        const int code = errno;
        // Returned as no error, so that these answers are neither retried nor reported; swap alone
        // tells them apart.
        if (code == ENOENT || unsupported(code)) {
            swap = code == ENOENT ? Swap::Missing : Swap::Unsupported;
            return {};
        }
        swap = Swap::Failed;
        return errnoError("exchange " + a + " <-> " + b, code);
    });
    return swap;
#else
    // Windows' ReplaceFileW swaps in content, not in names, and its backup name cannot be the
    // replacement's own: the commit keeps the two renames there.
    (void)a;
    (void)b;
    (void)error;
    return Swap::Unsupported;
#endif
}

Place moveIfFree(const std::string& from, const std::string& to, Error* error)
{
#if defined(_WIN32) || (defined(__linux__) && defined(RENAME_NOREPLACE))
    Place place = Place::Failed;
    *error = retryingRefusals([&]() -> Error {
        if (Error injected = seam::before(Call::Rename, from))
            return injected;
        // Each attempt starts again from Failed, the outcome left standing by the error returns
        // below.
        place = Place::Failed;
#ifdef _WIN32
        // Without the flag to replace, an existing target makes the call fail; without the flag to
        // copy, so does another volume. Write-through makes it return only once the move is on
        // disk.
        if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
            place = Place::Moved;
            return {};
        }
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == ERROR_NOT_SAME_DEVICE) {
            place = code == ERROR_NOT_SAME_DEVICE ? Place::Unsupported : Place::Occupied;
            return {};
        }
        Error failure;
        // Access denied is classed with a sharing violation, as a file in use.
        failure.kind = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ? ErrorKind::InUse
                       : code == ERROR_DISK_FULL                                      ? ErrorKind::DiskFull
                                                                                      : ErrorKind::Other;
        failure.text = "rename " + from + " -> " + to + ": " + windowsErrorText(code);
        return failure;
#else
        // The system checks the target and renames in one step; a separate test beforehand would
        // leave a gap in which a file could appear and be overwritten.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            place = Place::Moved;
            return {};
        }
        const int code = errno;
        if (code == EEXIST || unsupported(code)) {
            place = code == EEXIST ? Place::Occupied : Place::Unsupported;
            return {};
        }
        return errnoError("rename " + from + " -> " + to, code);
#endif
    });
    return place;
#else
    (void)from;
    (void)to;
    (void)error;
    return Place::Unsupported;
#endif
}

std::string identityOf(const std::string& path)
{
#ifdef _WIN32
    (void)path;
    return {};
#else
    if (seam::windowsLike())
        return {};
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    // The colon keeps the two numbers apart: device 1 with inode 23 gives "1:23", device 12 with
    // inode 3 gives "12:3".
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ':' +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
#endif
}

} // namespace tqcn_extract::fs
