/*
 * Judges relative paths first by their text and then by where they lead on disk. A guard resolves
 * its root and the known links once, when it is built, into a list of base folders; a path passes
 * when its parent folder, with links followed, lies in one of these. Folders that passed are
 * remembered for the guard's lifetime. Paths are compared as UTF-8 text with forward slashes.
 */
#include "extract/tool/BookkeepingPath.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tqcn_extract {

namespace {

std::filesystem::path native(const std::string& path)
{
    // Going through u8string makes the bytes count as UTF-8; a plain string would be read in the
    // system's code page on Windows.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// libstdc++'s canonical forms do not follow links on Windows: the system resolves the longest part
// of the path that exists (symbolic links, junctions and mount points alike), the rest is appended.
std::filesystem::path systemResolved(const std::filesystem::path& path)
{
    std::filesystem::path existing = path.lexically_normal();
    std::filesystem::path rest;
    // Climbs until a folder opens. With only C:/game there, C:/game/a/b collects b, then a/b, and
    // appends that to the resolved C:/game.
    for (;;) {
        // Access 0 is enough to ask for the name, and the backup flag is needed to open folders.
        const HANDLE handle =
            CreateFileW(existing.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::wstring buffer(32768, L'\0');
            const DWORD length =
                GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            CloseHandle(handle);
            // A length at or above the buffer size means the name did not fit, so the buffer holds
            // no usable path.
            if (length == 0 || length >= buffer.size())
                return {};
            buffer.resize(length);
            // The long-path prefix goes, so that \\?\UNC\server\share becomes \\server\share and
            // \\?\C:\game becomes C:\game.
            if (buffer.starts_with(L"\\\\?\\UNC\\"))
                buffer = L"\\\\" + buffer.substr(8);
            else if (buffer.starts_with(L"\\\\?\\"))
                buffer.erase(0, 4);
            return rest.empty() ? std::filesystem::path(buffer) : std::filesystem::path(buffer) / rest;
        }
        const std::filesystem::path parent = existing.parent_path();
        if (parent == existing || existing.filename().empty())
            return {};
        // Joining a name with an empty rest would leave a trailing separator, hence the two cases.
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = parent;
    }
}
#endif

// Every link on the way followed; empty when that cannot be done.
std::string resolved(const std::filesystem::path& path)
{
#ifdef _WIN32
    const std::filesystem::path canonical = systemResolved(path);
    if (canonical.empty())
        return {};
#else
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return {};
#endif
    std::string text = utf8(canonical);
    // A lone "/" stays, since it is the root itself.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool within(const std::string& path, const std::string& base)
{
    if (base.empty() || path.compare(0, base.size(), base) != 0)
        return false;
    // A shared prefix is not enough: for base /a/game, /a/game2 is refused because the next
    // character is '2'. A base that ends in a slash, such as "/", already marks the boundary.
    return path.size() == base.size() || path[base.size()] == '/' || base.back() == '/';
}

bool isLink(const std::filesystem::path& path)
{
#ifdef _WIN32
    // Symbolic links and junctions are both reparse points, and libstdc++ sees neither.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
#endif
}

} // namespace

bool isSafeRelativePath(const std::string& path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    const bool oddCharacter = std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would count as control characters.
        return byte < 0x20 || byte == 0x7f || c == '\\' || c == ':';
    });
    if (oddCharacter)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // "a//b" yields an empty element and "a/../b" yields "..", and both are refused.
        const std::string element = path.substr(start, slash == std::string::npos ? slash : slash - start);
        if (element.empty() || element == "." || element == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

PathGuard::PathGuard(const std::string& root, const std::vector<std::string>& knownLinks) : m_root(root)
{
    const std::string base = resolved(native(root));
    // With no base folder, allows() refuses every path.
    if (base.empty())
        return;
    m_bases.push_back(base);
    for (const std::string& link : knownLinks) {
        // Only a link that is still a link, itself in a folder within the installation.
        const std::filesystem::path at = native(root) / native(link);
        if (!isSafeRelativePath(link) || !isLink(at) || !within(resolved(at.parent_path()), base))
            continue;
        const std::string target = resolved(at);
        if (!target.empty())
            m_bases.push_back(target);
    }
}

bool PathGuard::allows(const std::string& relative) const
{
    if (m_bases.empty() || !isSafeRelativePath(relative))
        return false;
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    if (m_allowedFolders.count(parent))
        return true;
    // Only the parent is resolved, so a link in the last element is not followed here.
    const std::string folder = resolved((native(m_root) / native(relative)).parent_path());
    const bool inside = std::any_of(m_bases.begin(), m_bases.end(),
                                    [&](const std::string& base) { return within(folder, base); });
    // Refusals are not remembered; such a folder is resolved again on the next call.
    if (inside)
        m_allowedFolders.insert(parent);
    return inside;
}

std::vector<std::string> PathGuard::linksOnTheWay(const std::string& root,
                                                  const std::vector<std::string>& paths)
{
    std::set<std::string> folders;
    for (const std::string& path : paths) {
        // "a/b/c.txt" adds "a" and "a/b", but not the file itself.
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            folders.insert(path.substr(0, slash));
    }
    std::vector<std::string> links;
    for (const std::string& folder : folders) {
        if (isLink(native(root) / native(folder)))
            links.push_back(folder);
    }
    return links;
}

} // namespace tqcn_extract
