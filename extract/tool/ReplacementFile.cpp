/*
 * Writes one file in an already open folder, either through a temporary sibling that is renamed
 * into place or, in Fresh mode, directly under the final name. The caller runs create(), then
 * write() as often as needed, then commit(); a modification time may be set any time before
 * commit(), since it is only stored until the file is closed. m_created is the state that ties
 * these together: it is true from a successful open until commit() succeeds or discard() runs, and
 * it decides whether there is a file to remove. The destructor goes through discard(), so an early
 * return in the caller leaves cleanup to this object.
 */
#include "extract/tool/ReplacementFile.h"

#include "extract/tool/FaultSeam.h"
#include "extract/tool/SystemText.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tqcn_extract {

namespace {

// The process number separates concurrent runs and the counter separates files within one run. In
// process 4242 the third name is ".tqcn-extract-4242-3".
std::string temporaryName()
{
    static unsigned long counter = 0;
#ifdef _WIN32
    const long process = static_cast<long>(::_getpid());
#else
    const long process = static_cast<long>(::getpid());
#endif
    return ".tqcn-extract-" + std::to_string(process) + '-' + std::to_string(++counter);
}

// Reads errno, so it has to be called before another call can overwrite it.
std::string systemError()
{
    return errnoText(errno);
}

// What stands at a name, judged without following a link there.
enum class Existing
{
    Nothing,
    File,
    Folder,
    Other // a link, or something that is neither file nor folder
};

#ifdef _WIN32

std::filesystem::path inFolder(const Folder& folder, const std::string& name)
{
    return folder.path() / std::filesystem::u8path(name);
}

// Writes *permissions only when the answer is File; for the other answers the caller's value is
// left alone.
Existing existing(const Folder& folder, const std::string& name, unsigned* permissions)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(inFolder(folder, name), ec);
    if (ec || !std::filesystem::exists(status))
        return Existing::Nothing;
    if (std::filesystem::is_directory(status))
        return Existing::Folder;
    if (!std::filesystem::is_regular_file(status))
        return Existing::Other;
    *permissions = static_cast<unsigned>(status.permissions()) & 0777;
    return Existing::File;
}

#else

// A failed lookup counts as Nothing, whatever the reason. *permissions is written only for File.
Existing existing(const Folder& folder, const std::string& name, unsigned* permissions)
{
    struct stat status;
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Existing::Nothing;
    if (S_ISDIR(status.st_mode))
        return Existing::Folder;
    if (!S_ISREG(status.st_mode))
        return Existing::Other;
    *permissions = status.st_mode & 0777;
    return Existing::File;
}

#endif

} // namespace

// m_name is declared before m_temporaryName and so is initialized first; the Fresh case copies
// from it after `name` has been moved away. With both names equal, the cleanup in discard() serves
// both modes.
ReplacementFile::ReplacementFile(const Folder& folder, std::string name, Mode mode)
    : m_folder(folder), m_name(std::move(name)), m_kind(mode),
      m_temporaryName(mode == Mode::Fresh ? m_name : temporaryName())
{}

ReplacementFile::~ReplacementFile()
{
    discard();
}

bool ReplacementFile::createFresh(bool executable, std::string* error)
{
    // Asked before the open, so an injected failure leaves m_created false and nothing to remove.
    if (const fs::Error injected = fs::seam::before(fs::Call::Write, m_name)) {
        *error = injected.text;
        return false;
    }
    // Truncated rather than exclusive: a package may hold a member twice, and the last one wins,
    // as it does when extracting directly.
#ifdef _WIN32
    (void)executable;
    m_descriptor = ::_wopen(inFolder(m_folder, m_name).c_str(),
                            _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    m_descriptor = ::openat(m_folder.descriptor(), m_name.c_str(),
                            O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
#endif
    if (m_descriptor < 0) {
        *error = existing(m_folder, m_name, &m_mode) == Existing::Folder ? "已有同名的文件夹" : systemError();
        // The lookup above used m_mode as its output and may have stored the permissions of a file
        // already there; mode() must not report those after a failure.
        m_mode = 0;
        return false;
    }
    m_created = true;
    return true;
}

void ReplacementFile::noteIdentity()
{
#ifdef _WIN32
    m_mode = 0666;
#else
    // If the file cannot be examined, the identity stays empty and the mode stays 0, and commit()
    // still goes on.
    struct stat status;
    if (::fstat(m_descriptor, &status) != 0)
        return;
    // The umask decides the mode as for any new file, but never against its owner reading it.
    if ((status.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR) &&
        ::fchmod(m_descriptor, (status.st_mode & 0777) | S_IRUSR | S_IWUSR) == 0)
        status.st_mode |= S_IRUSR | S_IWUSR;
    m_mode = status.st_mode & 0777;
    // Device and inode, so device 2049 with inode 77 gives "2049:77".
    m_identity = std::to_string(static_cast<unsigned long long>(status.st_dev)) + ':' +
                 std::to_string(static_cast<unsigned long long>(status.st_ino));
#endif
}

bool ReplacementFile::create(bool executable, std::string* error)
{
    if (m_kind == Mode::Fresh)
        return createFresh(executable, error);
    if (const fs::Error injected = fs::seam::before(fs::Call::Write, m_name)) {
        *error = injected.text;
        return false;
    }
    unsigned previous = 0;
    // Looked up before anything is made: a folder is refused here rather than at the rename, after
    // all the bytes were written.
    const Existing old = existing(m_folder, m_name, &previous);
    if (old == Existing::Folder) {
        *error = "已有同名的文件夹";
        return false;
    }
    const unsigned defaults = executable ? 0755 : 0644;
#ifdef _WIN32
    m_descriptor = ::_wopen(inFolder(m_folder, m_temporaryName).c_str(),
                            _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (m_descriptor < 0) {
        *error = systemError();
        return false;
    }
    m_created = true;
    (void)defaults;
    // Windows keeps only a read-only bit, which a replaced file must not lose.
    if (old == Existing::File && !(previous & 0200))
        m_hasReadOnly = true;
#else
    // O_EXCL makes the open fail if the temporary name is already taken. m_created is then still
    // false, so discard() does not delete a file this object did not make.
    m_descriptor = ::openat(m_folder.descriptor(), m_temporaryName.c_str(),
                            O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, defaults);
    if (m_descriptor < 0) {
        *error = systemError();
        return false;
    }
    m_created = true;
    mode_t wanted = 0;
    if (old == Existing::File) {
        wanted = previous;
    } else {
        struct stat status;
        if (::fstat(m_descriptor, &status) != 0) {
            *error = systemError();
            return false;
        }
        // The mode is read back to learn what the umask left. With a umask of 0277, 0644 becomes
        // 0400 at the open, and the owner bits bring it to 0600.
        wanted = (status.st_mode & 0777) | S_IRUSR | S_IWUSR;
    }
    // Set explicitly because the mode given to openat was the default cut by the umask, not the
    // old file's. An old mode of 0444 does no harm to later writes: the descriptor is already open
    // for writing.
    if (::fchmod(m_descriptor, wanted) != 0) {
        *error = systemError();
        return false;
    }
#endif
    return true;
}

bool ReplacementFile::write(const void* data, std::size_t size, std::string* error)
{
    if (const fs::Error injected = fs::seam::before(fs::Call::Write, m_name)) {
        *error = injected.text;
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    // One call may take fewer bytes than offered, so the loop advances by what was written. A size
    // of 0 writes nothing and succeeds.
    while (size > 0) {
#ifdef _WIN32
        // _write takes an unsigned count but returns an int, so a chunk is held to 1 GiB, which
        // fits both; 2.5 GiB goes out as 1, 1 and 0.5.
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int written = ::_write(m_descriptor, bytes, chunk);
#else
        const ssize_t written = ::write(m_descriptor, bytes, size);
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = systemError();
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void ReplacementFile::setModificationTime(std::int64_t seconds, long nanoseconds)
{
    m_hasTime = true;
    m_seconds = seconds;
    m_nanoseconds = nanoseconds;
}

// Does nothing once the file is closed, so commit() and a later discard() can both call it.
// `error` may be null, as it is from discard().
bool ReplacementFile::closeFile(std::string* error)
{
    if (m_descriptor < 0)
        return true;
#ifdef _WIN32
    if (m_hasTime) {
        struct __utimbuf64 times = {m_seconds, m_seconds};
        ::_futime64(m_descriptor, &times);
    }
    const int closed = ::_close(m_descriptor);
#else
    // Applied after the last write, since writing would move the modification time again. Access
    // time gets the same value, and a failure here does not fail the file.
    if (m_hasTime) {
        const struct timespec times[2] = {{static_cast<time_t>(m_seconds), m_nanoseconds},
                                          {static_cast<time_t>(m_seconds), m_nanoseconds}};
        ::futimens(m_descriptor, times);
    }
    const int closed = ::close(m_descriptor);
#endif
    // Forgotten even when the close failed: the number may be reused for another file, which a
    // second close would hit.
    m_descriptor = -1;
    // A failed close can be a failed write that the system had delayed.
    if (closed != 0 && error)
        *error = systemError();
    return closed == 0;
}

bool ReplacementFile::commit(std::string* error)
{
    if (!m_created) {
        *error = "临时文件不存在";
        return false;
    }
    // Must come before closeFile(), as it works on the open descriptor.
    if (m_kind == Mode::Fresh)
        noteIdentity();
    if (!closeFile(error)) {
        discard();
        return false;
    }
    if (m_kind == Mode::Fresh) {
        m_created = false;
        return true;
    }
#ifdef _WIN32
    if (m_hasReadOnly)
        ::_wchmod(inFolder(m_folder, m_temporaryName).c_str(), _S_IREAD);
    const bool renamed = ::MoveFileExW(inFolder(m_folder, m_temporaryName).c_str(),
                                       inFolder(m_folder, m_name).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    // MoveFileExW reports through GetLastError, not errno, and systemError() reads errno, so a
    // value is put there for it.
    if (!renamed)
        errno = EACCES;
#else
    const bool renamed = ::renameat(m_folder.descriptor(), m_temporaryName.c_str(), m_folder.descriptor(),
                                    m_name.c_str()) == 0;
#endif
    if (!renamed) {
        *error = systemError();
        discard();
        return false;
    }
    // The temporary name no longer exists; clearing this turns the destructor's discard() into a
    // no-op.
    m_created = false;
    return true;
}

void ReplacementFile::discard()
{
    closeFile(nullptr);
    if (!m_created)
        return;
    // Cleared before the removal, so a repeated call does not try again.
    m_created = false;
#ifdef _WIN32
    ::_wchmod(inFolder(m_folder, m_temporaryName).c_str(), _S_IREAD | _S_IWRITE);
    ::_wunlink(inFolder(m_folder, m_temporaryName).c_str());
#else
    ::unlinkat(m_folder.descriptor(), m_temporaryName.c_str(), 0);
#endif
}

} // namespace tqcn_extract
