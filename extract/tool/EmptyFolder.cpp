#include "extract/tool/EmptyFolder.h"

#include "extract/tool/SystemText.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tqcn_extract {

namespace {

using Kind = EmptyingOutcome::Kind;

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

EmptyingOutcome linkThere(const std::string& shown)
{
    return {Kind::Link, quoted(shown) + " 是一个链接，不清空它指向的内容"};
}

std::vector<std::string> elementsOf(const std::string& path)
{
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            elements.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return elements;
}

#ifdef _WIN32

class HeldFolder
{
public:
    HeldFolder() = default;
    explicit HeldFolder(HANDLE handle) : m_handle(handle) {}
    ~HeldFolder()
    {
        if (isOpen())
            CloseHandle(m_handle);
    }
    HeldFolder(HeldFolder&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept
    {
        HeldFolder old(std::move(*this));
        m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
        return *this;
    }

    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// Not the folder a link leads to, but the link itself; and held without sharing deletion, so that
// nobody can swap it for a link while what is in it goes.
HeldFolder hold(const std::wstring& path)
{
    return HeldFolder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

DWORD attributesOf(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// The name is asked as well: Wine opens a link of the host as the folder it leads to, but reports
// the name as a reparse point. The handle held keeps the name from being swapped meanwhile.
bool isLink(HANDLE handle, const std::wstring& path)
{
    for (const DWORD attributes : {attributesOf(handle), GetFileAttributesW(path.c_str())}) {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return true;
    }
    return false;
}

std::wstring longForm(const std::string& path)
{
    std::filesystem::path full(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    if (std::filesystem::path absolute = std::filesystem::absolute(full, ec); !ec)
        full = std::move(absolute);
    std::wstring native = full.make_preferred().native();
    while (native.size() > 3 && native.back() == L'\\')
        native.pop_back();
    if (native.starts_with(LR"(\\?\)"))
        return native;
    return native.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + native.substr(2) : LR"(\\?\)" + native;
}

EmptyingOutcome holdUnfollowed(const std::wstring& path, const std::string& shown, HeldFolder* held)
{
    HeldFolder folder = hold(path);
    if (!folder.isOpen()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return {Kind::Missing, {}};
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return linkThere(shown);
        return {Kind::Unusable, "无法打开 " + quoted(shown) + "：" + windowsErrorText(code)};
    }
    if (isLink(folder.get(), path))
        return linkThere(shown);
    const DWORD attributes = attributesOf(folder.get());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {Kind::Unusable, quoted(shown) + " 不是文件夹"};
    *held = std::move(folder);
    return {};
}

struct Entry
{
    std::wstring name;
    DWORD attributes;
};

std::vector<Entry> entriesIn(const std::wstring& folder)
{
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data;
    const HANDLE search = FindFirstFileW((folder + LR"(\*)").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({std::wstring(name), data.dwFileAttributes});
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return entries;
}

// A read-only file or folder cannot be removed until the attribute goes.
void removeEntry(const std::wstring& path, bool folder)
{
    const auto remove = [&] { return folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()); };
    if (!remove() && SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL))
        remove();
}

// folder is held by the caller, so its path keeps naming it.
void removeBelow(const std::wstring& folder)
{
    for (const Entry& entry : entriesIn(folder)) {
        const std::wstring path = folder + L'\\' + entry.name;
        if (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link to a folder goes as a folder, one to a file as a file; neither is entered.
            if (!RemoveDirectoryW(path.c_str()))
                DeleteFileW(path.c_str());
            continue;
        }
        if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            removeEntry(path, false);
            continue;
        }
        {
            const HeldFolder child = hold(path);
            if (!child.isOpen() || isLink(child.get(), path))
                continue; // swapped for a link meanwhile: left for the next run, not entered
            removeBelow(path);
        }
        removeEntry(path, true);
    }
}

#else

class HeldFolder
{
public:
    HeldFolder() = default;
    explicit HeldFolder(int descriptor) : m_descriptor(descriptor) {}
    ~HeldFolder()
    {
        if (isOpen())
            ::close(m_descriptor);
    }
    HeldFolder(HeldFolder&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}
    HeldFolder& operator=(HeldFolder&& other) noexcept
    {
        HeldFolder old(std::move(*this));
        m_descriptor = std::exchange(other.m_descriptor, -1);
        return *this;
    }

    bool isOpen() const { return m_descriptor >= 0; }
    int get() const { return m_descriptor; }

private:
    int m_descriptor = -1;
};

constexpr int kUnfollowed = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EmptyingOutcome holdUnfollowed(int at, const std::string& name, const std::string& shown, HeldFolder* held)
{
    HeldFolder folder(::openat(at, name.c_str(), kUnfollowed));
    if (folder.isOpen()) {
        *held = std::move(folder);
        return {};
    }
    const int code = errno;
    if (code == ENOENT)
        return {Kind::Missing, {}};
    struct stat status;
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
        return linkThere(shown);
    return {Kind::Unusable, "无法打开 " + quoted(shown) + "：" + errnoText(code)};
}

// A folder to be emptied, with the owner's rights to read, change and enter it added where it
// lacks them (a member extracted with a restrictive mode).
HeldFolder openForEmptying(int at, const char* name)
{
    HeldFolder folder(::openat(at, name, kUnfollowed));
    if (!folder.isOpen() && errno == EACCES) {
        const HeldFolder unreadable(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (unreadable.isOpen() && ::fstat(unreadable.get(), &status) == 0) {
            // fchmod takes no O_PATH descriptor; /proc names the very folder that was opened.
            const std::string opened = "/proc/self/fd/" + std::to_string(unreadable.get());
            ::chmod(opened.c_str(), (status.st_mode & 07777) | S_IRWXU);
            folder = HeldFolder(::openat(at, name, kUnfollowed));
        }
    }
    struct stat status;
    if (folder.isOpen() && ::fstat(folder.get(), &status) == 0 && (status.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(folder.get(), (status.st_mode & 07777) | S_IRWXU);
    return folder;
}

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    // A descriptor of its own: the listing reads from where its descriptor stands, and takes it over.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!stream) {
        if (listing >= 0)
            ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// One folder is open at a time, whatever the depth: the way back up is "..", which must be the
// very folder that was left.
void removeBelow(HeldFolder top)
{
    struct Level
    {
        std::vector<std::string> names;
        std::size_t next = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct stat status;
    if (::fstat(top.get(), &status) != 0)
        return;
    HeldFolder current = std::move(top);
    std::vector<Level> levels;
    levels.push_back({namesIn(current.get()), 0, status.st_dev, status.st_ino});
    for (;;) {
        Level& level = levels.back();
        if (level.next < level.names.size()) {
            const std::string name = level.names[level.next++];
            // Files and links go in one call; a link is never entered.
            if (::unlinkat(current.get(), name.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            HeldFolder child = openForEmptying(current.get(), name.c_str());
            if (!child.isOpen() || ::fstat(child.get(), &status) != 0)
                continue; // not removable, and no folder: left for the next run
            levels.push_back({namesIn(child.get()), 0, status.st_dev, status.st_ino});
            current = std::move(child);
            continue;
        }
        if (levels.size() == 1)
            return;
        HeldFolder parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        levels.pop_back();
        const Level& above = levels.back();
        // Moved elsewhere meanwhile, its ".." is some other folder: nothing is removed there.
        if (!parent.isOpen() || ::fstat(parent.get(), &status) != 0 || status.st_dev != above.device ||
            status.st_ino != above.inode)
            return;
        current = std::move(parent);
        ::unlinkat(current.get(), above.names[above.next - 1].c_str(), AT_REMOVEDIR);
    }
}

#endif

} // namespace

EmptyingOutcome emptyFolder(const std::string& top, const std::string& inside)
{
    std::string shown = top;
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\'))
        shown.pop_back();
#ifdef _WIN32
    // Every folder on the way stays held until the end: their names keep leading where they led.
    std::vector<HeldFolder> held(1);
    std::wstring path = longForm(shown);
    EmptyingOutcome outcome = holdUnfollowed(path, shown, &held.back());
    for (const std::string& element : elementsOf(inside)) {
        if (outcome.kind != Kind::Emptied)
            return outcome;
        shown += '/' + element;
        path += L'\\' + wideFromUtf8(element);
        outcome = holdUnfollowed(path, shown, &held.emplace_back());
    }
    if (outcome.kind == Kind::Emptied)
        removeBelow(path);
    return outcome;
#else
    HeldFolder folder;
    EmptyingOutcome outcome = holdUnfollowed(AT_FDCWD, shown, shown, &folder);
    for (const std::string& element : elementsOf(inside)) {
        if (outcome.kind != Kind::Emptied)
            return outcome;
        HeldFolder next;
        shown += '/' + element;
        outcome = holdUnfollowed(folder.get(), element, shown, &next);
        folder = std::move(next);
    }
    if (outcome.kind == Kind::Emptied)
        removeBelow(std::move(folder));
    return outcome;
#endif
}

} // namespace tqcn_extract
