/*
 * Opens the destination of an extraction and hands out folders below it, making missing ones on
 * the way. enter() comes first and opens the root; folder() then walks a member's path one element
 * at a time through openChild(), from the deepest folder already held open, and keeps the folder
 * it reaches for later calls. On Windows a Folder holds an absolute path, elsewhere a descriptor
 * that it owns and closes.
 */
#include "extract/tool/WorkingDirectory.h"

#include "extract/tool/SystemText.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tqcn_extract {

namespace {

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

#ifdef _WIN32

Folder openRoot(const std::string& folder, std::string* error)
{
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::u8path(folder);
    std::filesystem::create_directories(path, ec);
    // Something other than a folder at this path becomes an error here; if the check itself fails,
    // ec keeps that error.
    if (!ec && !std::filesystem::is_directory(path, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    std::filesystem::path absolute;
    if (!ec)
        absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        *error = errorText(ec);
        return {};
    }
    std::wstring native = absolute.make_preferred().native();
    // Behind this prefix Windows no longer turns '/' into a backslash, hence make_preferred()
    // first. C:\a becomes \\?\C:\a, and \\server\share becomes \\?\UNC\server\share, substr(2)
    // dropping the two leading backslashes.
    if (!native.starts_with(LR"(\\?\)"))
        native = native.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + native.substr(2) : LR"(\\?\)" + native;
    return Folder(std::filesystem::path(native));
}

// std::filesystem follows links (and junctions) in the folders on the way, as wanted.
Folder openChild(const Folder& parent, const std::string& name, std::string* error)
{
    const std::filesystem::path path = parent.path() / std::filesystem::u8path(name);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        *error = quoted(name) + " 已是文件，不是文件夹";
        return {};
    }
    // False with ec clear means that the folder appeared after the status check, which is as good
    // as making it.
    if (!std::filesystem::exists(status) && !std::filesystem::create_directory(path, ec) && ec) {
        *error = "无法建立文件夹 " + quoted(name) + "：" + errorText(ec);
        return {};
    }
    return Folder(path);
}

#else

Folder openRoot(const std::string& folder, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        *error = errorText(ec);
        return {};
    }
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        *error = errnoText(errno);
    // After a failed open this holds -1, which isOpen() reports as not open.
    return Folder(descriptor);
}

// Without O_NOFOLLOW: a link here is the player's (see the class comment).
Folder openChild(const Folder& parent, const std::string& name, std::string* error)
{
    // The first round may have to make the folder; the second opens it, also when another process
    // made it in between (EEXIST).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int descriptor =
            ::openat(parent.descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0)
            return Folder(descriptor);
        if (errno == ENOTDIR) {
            *error = quoted(name) + " 已是文件，不是文件夹";
            return {};
        }
        if (errno != ENOENT)
            break;
        // ENOENT is also what a link to nothing gives; making a folder there would fail anyway.
        if (::mkdirat(parent.descriptor(), name.c_str(), 0755) == 0) {
            // The umask applies, but a folder its owner cannot enter would fail every later member.
            struct stat status;
            // With a umask of 0300 the new folder gets 0455, which becomes 0755 here.
            if (::fstatat(parent.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                (status.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmodat(parent.descriptor(), name.c_str(), (status.st_mode & 07777) | S_IRWXU, 0);
        } else if (errno != EEXIST) {
            break;
        }
    }
    *error = "无法建立或打开文件夹 " + quoted(name) + "：" + errnoText(errno);
    return {};
}

#endif

} // namespace

Folder::~Folder()
{
#ifndef _WIN32
    if (m_descriptor >= 0)
        ::close(m_descriptor);
#endif
}

Folder::Folder(Folder&& other) noexcept
#ifdef _WIN32
    : m_path(std::move(other.m_path))
{
    other.m_path.clear();
}
#else
    : m_descriptor(other.m_descriptor)
{
    // Leaves one owner, so that the descriptor is closed only once.
    other.m_descriptor = -1;
}
#endif

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        // Takes the folder held so far and closes it at the end of this block.
        Folder old(std::move(*this));
#ifdef _WIN32
        m_path = std::move(other.m_path);
        other.m_path.clear();
#else
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
#endif
    }
    return *this;
}

bool Folder::isOpen() const
{
#ifdef _WIN32
    return !m_path.empty();
#else
    return m_descriptor >= 0;
#endif
}

bool WorkingDirectory::enter(const std::string& folder, std::string* error)
{
    // openRoot() writes its reason unchecked, so a local string lets callers pass null.
    std::string reason;
    m_root = openRoot(folder, &reason);
    if (!m_root.isOpen() && error)
        *error = reason;
    return m_root.isOpen();
}

const Folder* WorkingDirectory::folder(const std::string& path, std::string* error)
{
    if (path.empty())
        return &m_root;
    if (const auto open = m_open.find(path); open != m_open.end())
        return &open->second;

    // Starts from the longest already open folder that leads to `path`.
    std::size_t start = 0;
    const Folder* current = &m_root;
    // For "a/b/c/d" this tries "a/b/c", "a/b", then "a"; if "a/b" is open, start becomes 4 and
    // only "c" and "d" are opened.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        if (const auto open = m_open.find(path.substr(0, slash)); open != m_open.end()) {
            start = slash + 1;
            current = &open->second;
            break;
        }
    }
    Folder next;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string reason;
        // Kept apart from next, which current may point to: the parent must stay open during this
        // call, and the move below then closes it.
        Folder child = openChild(*current, path.substr(start, end - start), &reason);
        if (!child.isOpen()) {
            if (error)
                *error = reason;
            return nullptr;
        }
        next = std::move(child);
        current = &next;
        // After the last element end is path.size(), so start passes it and the loop ends.
        start = end + 1;
    }
    // A bounded number stay open: enough for the folders a package spreads its members over.
    if (m_open.size() >= kOpenFolders)
        m_open.clear();
    // Only the full path is kept; folders opened on the way are closed again.
    return &m_open.emplace(path, std::move(next)).first->second;
}

} // namespace tqcn_extract
