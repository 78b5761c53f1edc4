#include "extract/tool/FileMoves.h"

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
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return Swap::Exchanged;
    const int code = errno;
    if (code == ENOENT)
        return Swap::Missing;
    if (unsupported(code))
        return Swap::Unsupported;
    *error = errnoError("exchange " + a + " <-> " + b, code);
    return Swap::Failed;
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
#ifdef _WIN32
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return Place::Moved;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return Place::Occupied;
    if (code == ERROR_NOT_SAME_DEVICE)
        return Place::Unsupported;
    error->kind = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ? ErrorKind::InUse
                  : code == ERROR_DISK_FULL                                      ? ErrorKind::DiskFull
                                                                                 : ErrorKind::Other;
    error->text = "rename " + from + " -> " + to + ": " + windowsErrorText(code);
    return Place::Failed;
#elif defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return Place::Moved;
    const int code = errno;
    if (code == EEXIST)
        return Place::Occupied;
    if (unsupported(code))
        return Place::Unsupported;
    *error = errnoError("rename " + from + " -> " + to, code);
    return Place::Failed;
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
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0)
        return {};
    return std::to_string(static_cast<unsigned long long>(info.st_dev)) + ':' +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
#endif
}

} // namespace tqcn_extract::fs
