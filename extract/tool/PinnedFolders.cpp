#include "extract/tool/PinnedFolders.h"

#include "extract/tool/BookkeepingPath.h"
#include "extract/tool/SystemText.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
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

std::string lastElement(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

PinnedFolders::Refusal refusal(PinnedFolders::Problem problem, std::string text)
{
    return {problem, std::move(text)};
}

PinnedFolders::Refusal missing(const std::string& folder)
{
    return refusal(PinnedFolders::Problem::Missing, "文件夹 " + quoted(folder) + " 不存在");
}

PinnedFolders::Refusal unrecordedLink(const std::string& folder)
{
    return refusal(PinnedFolders::Problem::Link,
                   quoted(folder) + " 是一个链接，安装时并未记录它，不会经过它");
}

PinnedFolders::Refusal notAFolder(const std::string& folder)
{
    return refusal(PinnedFolders::Problem::NotAFolder, quoted(folder) + " 是文件，不是文件夹");
}

PinnedFolders::Refusal cannotOpen(const std::string& folder, const std::string& reason)
{
    return refusal(PinnedFolders::Problem::CannotOpen, "无法打开文件夹 " + quoted(folder) + "：" + reason);
}

} // namespace

#ifdef _WIN32

namespace {

constexpr wchar_t kLongPrefix[] = LR"(\\?\)";
constexpr wchar_t kLongUncPrefix[] = LR"(\\?\UNC\)";

// Read access to the folder makes the handle count in the sharing checks (a handle without any only
// for its attributes would not); without FILE_SHARE_DELETE nobody may rename or remove it while
// it is held. Adding, changing and removing the files in it stays free.
HANDLE openFolderHandle(const std::wstring& path, bool followLink)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A drive's root keeps its backslash, and the \\?\ form takes no doubled one.
std::wstring joined(const std::wstring& folder, const std::string& name)
{
    return (folder.ends_with(L'\\') ? folder : folder + L'\\') + wideFromUtf8(name);
}

bool isNotFound(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

} // namespace

class FolderPin
{
public:
    FolderPin(HANDLE handle, std::wstring path, std::shared_ptr<const FolderPin> parent)
        : m_handle(handle), m_path(std::move(path)), m_parent(std::move(parent))
    {}
    ~FolderPin()
    {
        CloseHandle(m_handle);
        if (m_entry != INVALID_HANDLE_VALUE)
            CloseHandle(m_entry);
    }
    FolderPin(const FolderPin&) = delete;
    FolderPin& operator=(const FolderPin&) = delete;

    // A recorded link is followed, and the link itself is held as well: the name keeps leading to
    // the folder that was opened through it.
    void holdEntry(HANDLE entry) { m_entry = entry; }

    // The \\?\ form, which every call below takes whatever its length.
    const std::wstring& path() const { return m_path; }

    // For callers: the ordinary form where it is short enough for every call, '/'-separated as the
    // extractor's paths are.
    std::string pathOf(const std::string& name) const
    {
        const std::wstring full = joined(m_path, name);
        std::wstring plain = full.starts_with(kLongUncPrefix)
                                 ? LR"(\\)" + full.substr(std::wstring_view(kLongUncPrefix).size())
                                 : full.substr(std::wstring_view(kLongPrefix).size());
        if (plain.size() >= MAX_PATH)
            return utf8FromWide(full);
        std::replace(plain.begin(), plain.end(), L'\\', L'/');
        return utf8FromWide(plain);
    }

private:
    HANDLE m_handle;
    HANDLE m_entry = INVALID_HANDLE_VALUE;
    std::wstring m_path;
    // Every folder above stays held too: renaming any of them would redirect the path.
    std::shared_ptr<const FolderPin> m_parent;
};

namespace {

// Both the handle and the name are asked whether this is a link: Wine opens a link of the host as
// the folder it leads to, whose handle knows nothing of the link, but reports the name as a reparse
// point. Asking the name after opening is safe: the open handle keeps the name from being swapped.
bool isLink(HANDLE handle, const std::wstring& path)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::shared_ptr<const FolderPin> openRoot(const std::string& root, PinnedFolders::Refusal* why)
{
    std::error_code ec;
    std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::path(std::u8string(root.begin(), root.end())), ec);
    if (ec) {
        *why = cannotOpen(root, errorText(ec));
        return nullptr;
    }
    std::wstring native = absolute.make_preferred().native();
    while (native.size() > 3 && native.back() == L'\\')
        native.pop_back();
    if (!native.starts_with(kLongPrefix))
        native = native.starts_with(LR"(\\)") ? kLongUncPrefix + native.substr(2) : kLongPrefix + native;
    const HANDLE handle = openFolderHandle(native, true);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *why = isNotFound(code) ? missing(root) : cannotOpen(root, windowsErrorText(code));
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        *why = notAFolder(root);
        return nullptr;
    }
    auto pin = std::make_shared<FolderPin>(handle, native, nullptr);
    // A root that is a link (the game on a junction) keeps leading where it led, too.
    if (isLink(handle, native)) {
        const HANDLE entry = openFolderHandle(native, false);
        if (entry == INVALID_HANDLE_VALUE) {
            *why = cannotOpen(root, windowsErrorText(GetLastError()));
            return nullptr;
        }
        pin->holdEntry(entry);
    }
    return pin;
}

bool isFolder(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::shared_ptr<const FolderPin> openChild(const std::shared_ptr<const FolderPin>& parent,
                                           const std::string& relative, bool recordedLink, bool make,
                                           PinnedFolders::Refusal* why)
{
    const std::wstring path = joined(parent->path(), lastElement(relative));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HANDLE handle = openFolderHandle(path, recordedLink);
        if (handle != INVALID_HANDLE_VALUE) {
            const bool link = isLink(handle, path);
            if ((link && !recordedLink) || !isFolder(handle)) {
                CloseHandle(handle);
                *why = link && !recordedLink ? unrecordedLink(relative) : notAFolder(relative);
                return nullptr;
            }
            auto pin = std::make_shared<FolderPin>(handle, path, parent);
            if (link) {
                const HANDLE entry = openFolderHandle(path, false);
                if (entry == INVALID_HANDLE_VALUE) {
                    *why = cannotOpen(relative, windowsErrorText(GetLastError()));
                    return nullptr;
                }
                pin->holdEntry(entry);
            }
            return pin;
        }
        const DWORD code = GetLastError();
        if (!isNotFound(code)) {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                !recordedLink)
                *why = unrecordedLink(relative);
            else if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
                *why = notAFolder(relative);
            else
                *why = cannotOpen(relative, windowsErrorText(code));
            return nullptr;
        }
        if (!make || attempt > 0)
            break;
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            *why = cannotOpen(relative, windowsErrorText(GetLastError()));
            return nullptr;
        }
    }
    *why = missing(relative);
    return nullptr;
}

} // namespace

#else

class FolderPin
{
public:
    explicit FolderPin(int descriptor) : m_descriptor(descriptor) {}
    ~FolderPin() { ::close(m_descriptor); }
    FolderPin(const FolderPin&) = delete;
    FolderPin& operator=(const FolderPin&) = delete;

    int descriptor() const { return m_descriptor; }

    // The kernel resolves the descriptor's entry to the open folder itself, not to a name.
    std::string pathOf(const std::string& name) const
    {
        return "/proc/self/fd/" + std::to_string(m_descriptor) + '/' + name;
    }

private:
    int m_descriptor;
};

namespace {

// O_PATH: walking through a folder needs only the right to search it, not to read it.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Without /proc every path handed out would name nothing, and a caller would take each file for
// missing: the root is refused instead.
bool procLeadsTo(int descriptor)
{
    struct stat open;
    struct stat named;
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return ::fstat(descriptor, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::shared_ptr<const FolderPin> openRoot(const std::string& root, PinnedFolders::Refusal* why)
{
    const int descriptor = ::open(root.c_str(), kFolderFlags);
    if (descriptor < 0) {
        const int code = errno;
        *why = code == ENOENT    ? missing(root)
               : code == ENOTDIR ? notAFolder(root)
                                 : cannotOpen(root, errnoText(code));
        return nullptr;
    }
    auto pin = std::make_shared<const FolderPin>(descriptor);
    if (!procLeadsTo(descriptor)) {
        *why = cannotOpen(root, "/proc 不可用");
        return nullptr;
    }
    return pin;
}

PinnedFolders::Refusal whyNotOpened(const FolderPin& parent, const std::string& relative, bool recordedLink,
                                    int code)
{
    if (code == ENOENT)
        return missing(relative);
    struct stat status;
    const int follow = recordedLink ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(parent.descriptor(), lastElement(relative).c_str(), &status, follow) != 0)
        return errno == ENOENT ? missing(relative) : cannotOpen(relative, errnoText(code));
    if (S_ISLNK(status.st_mode))
        return unrecordedLink(relative);
    if (!S_ISDIR(status.st_mode))
        return notAFolder(relative);
    return cannotOpen(relative, errnoText(code));
}

std::shared_ptr<const FolderPin> openChild(const std::shared_ptr<const FolderPin>& parent,
                                           const std::string& relative, bool recordedLink, bool make,
                                           PinnedFolders::Refusal* why)
{
    const std::string name = lastElement(relative);
    // Each element is the last of its own call, so O_NOFOLLOW refuses every link on the way.
    const int flags = kFolderFlags | (recordedLink ? 0 : O_NOFOLLOW);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int descriptor = ::openat(parent->descriptor(), name.c_str(), flags);
        if (descriptor >= 0)
            return std::make_shared<const FolderPin>(descriptor);
        const int code = errno;
        if (code != ENOENT || !make || attempt > 0) {
            *why = whyNotOpened(*parent, relative, recordedLink, code);
            return nullptr;
        }
        // mkdirat never follows a link at the name: one there (made meanwhile) fails with EEXIST
        // and is refused by the open that follows.
        if (::mkdirat(parent->descriptor(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            *why = refusal(PinnedFolders::Problem::CannotOpen,
                           "无法建立文件夹 " + quoted(relative) + "：" + errnoText(errno));
            return nullptr;
        }
    }
    *why = missing(relative);
    return nullptr;
}

} // namespace

#endif

PinnedFolders::PinnedFolders(std::string root, const std::vector<std::string>& recordedLinks)
    : m_root(std::move(root)), m_links(recordedLinks.begin(), recordedLinks.end())
{
    while (m_root.size() > 1 && m_root.back() == '/')
        m_root.pop_back();
    m_rootPin = openRoot(m_root, &m_rootRefusal);
}

PinnedFolders::~PinnedFolders() = default;

bool PinnedFolders::isOpen() const
{
    return m_rootPin != nullptr;
}

std::optional<std::string> PinnedFolders::pathOf(const std::string& relative, Refusal* why)
{
    Refusal reason;
    if (!isSafeRelativePath(relative)) {
        reason = refusal(Problem::BadPath, "路径 " + quoted(relative) + " 不是安装目录之内的相对路径");
    } else if (const PinPointer folder = pin(folderOf(relative), false, &reason)) {
        return folder->pathOf(lastElement(relative));
    }
    if (why)
        *why = std::move(reason);
    return std::nullopt;
}

bool PinnedFolders::makeFolders(const std::string& relativeFolder, Refusal* why)
{
    Refusal reason;
    if (!isSafeRelativePath(relativeFolder))
        reason = refusal(Problem::BadPath, "路径 " + quoted(relativeFolder) + " 不是安装目录之内的相对路径");
    else if (pin(relativeFolder, true, &reason))
        return true;
    if (why)
        *why = std::move(reason);
    return false;
}

void PinnedFolders::release(const std::string& folder)
{
    std::erase_if(m_pinned, [&folder](const auto& entry) {
        const std::string& pinned = entry.first;
        return folder.empty() || pinned == folder ||
               (pinned.size() > folder.size() && pinned.starts_with(folder) && pinned[folder.size()] == '/');
    });
}

std::string PinnedFolders::display(const std::string& relative) const
{
    return relative.empty() ? m_root : m_root + '/' + relative;
}

PinnedFolders::PinPointer PinnedFolders::pin(const std::string& folder, bool make, Refusal* why)
{
    if (!m_rootPin) {
        *why = m_rootRefusal;
        return nullptr;
    }
    if (folder.empty())
        return m_rootPin;
    if (const auto pinned = m_pinned.find(folder); pinned != m_pinned.end()) {
        pinned->second.lastUse = ++m_uses;
        return pinned->second.pin;
    }
    PinPointer opened = walk(folder, make, why);
    if (opened)
        remember(folder, opened);
    return opened;
}

PinnedFolders::PinPointer PinnedFolders::walk(const std::string& folder, bool make, Refusal* why) const
{
    // From the nearest folder above that is pinned already: re-opening the rest checks it again.
    PinPointer current = m_rootPin;
    std::size_t start = 0;
    for (std::size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0;
         slash = folder.rfind('/', slash - 1)) {
        if (const auto pinned = m_pinned.find(folder.substr(0, slash)); pinned != m_pinned.end()) {
            current = pinned->second.pin;
            start = slash + 1;
            break;
        }
    }
    while (start <= folder.size()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string relative = folder.substr(0, end);
        current = openChild(current, relative, m_links.count(relative) > 0, make, why);
        if (!current)
            return nullptr;
        start = end + 1;
    }
    return current;
}

void PinnedFolders::remember(const std::string& folder, PinPointer pin)
{
    if (m_pinned.size() >= kPinned) {
        const auto oldest =
            std::min_element(m_pinned.begin(), m_pinned.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
        m_pinned.erase(oldest);
    }
    m_pinned[folder] = {std::move(pin), ++m_uses};
}

} // namespace tqcn_extract
