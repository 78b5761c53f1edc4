#include "extract/tool/Trash.h"

#include "extract/tool/FaultSeam.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tqcn_extract {

namespace {

std::filesystem::path native(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unique enough that two movers (two processes, or two runs in one) never pick the same name;
// making the folder settles it where they would.
std::string freshName(unsigned attempt)
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + '-' +
           std::to_string(random() & 0xffffffu) + '-' + std::to_string(attempt);
}

} // namespace

fs::Error Trash::take(const std::string& path) const
{
    if (fs::kindOf(path) == fs::Kind::Missing)
        return {};
    fs::Error error;
    // A few rounds: an emptier may take the fresh folder between its making and the rename.
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        if ((error = fs::makeFolders(m_folder)))
            continue;
        const std::string own = m_folder + '/' + freshName(attempt);
        if ((error = fs::seam::before(fs::Call::MakeFolder, own)))
            continue;
        std::error_code ec;
        if (!std::filesystem::create_directory(native(own), ec))
            continue; // taken by another mover, or the trash went meanwhile
        error = fs::moveReplacing(path, own + '/' + nameOf(path));
        if (!error)
            return {};
        if (fs::kindOf(path) == fs::Kind::Missing)
            return {};
    }
    if (!error)
        error = {fs::ErrorKind::Other, "cannot make a folder in " + m_folder};
    return error;
}

void Trash::discard(const std::string& path) const
{
    if (take(path))
        fs::removeTree(path);
}

namespace {

// Removes what is at path, a link as a link: what it leads to is not the trash's. On Windows the
// library's remove_all enters junctions and links to folders, so the walk is done here; elsewhere
// remove_all never follows a link, and works relative to open folders at any depth.
void removeUnfollowed(const std::filesystem::path& path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (!RemoveDirectoryW(path.c_str()))
            DeleteFileW(path.c_str());
        return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            removeUnfollowed(it->path());
    }
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) {
        // A read-only file or folder goes once the mark is off.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove(path, ec);
    }
#else
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
#endif
}

} // namespace

void Trash::empty() const
{
    std::error_code ec;
    std::filesystem::directory_iterator it(native(m_folder), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        removeUnfollowed(it->path());
}

void emptyTrash(const std::string& workFolder)
{
    Trash(workFolder + "/trash").empty();
}

bool emptyTrashNamed(const std::string& workFolder, std::string* refusal)
{
    for (const std::string& folder : {workFolder, workFolder + "/trash"}) {
#ifdef _WIN32
        // Symbolic links and junctions are both reparse points, and libstdc++ sees neither.
        const DWORD attributes = GetFileAttributesW(native(folder).c_str());
        const bool link =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
        std::error_code ec;
        const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(native(folder), ec));
#endif
        if (link) {
            *refusal = "\"" + folder + "\" 是一个链接，不清空它指向的内容。";
            return false;
        }
    }
    emptyTrash(workFolder);
    return true;
}

} // namespace tqcn_extract
