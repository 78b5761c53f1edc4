#include "extract/tool/Trash.h"

#include "extract/tool/EmptyFolder.h"
#include "extract/tool/FaultSeam.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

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

bool Trash::empty() const
{
    const EmptyingOutcome outcome = emptyFolder(m_folder);
    return outcome.kind == EmptyingOutcome::Kind::Emptied || outcome.kind == EmptyingOutcome::Kind::Missing;
}

bool emptyTrash(const std::string& workFolder, std::string* refusal)
{
    // The working folder is checked too: a link standing for it leads to some other folder's trash.
    const EmptyingOutcome outcome = emptyFolder(workFolder, "trash");
    if (outcome.kind == EmptyingOutcome::Kind::Emptied || outcome.kind == EmptyingOutcome::Kind::Missing)
        return true;
    if (refusal)
        *refusal = outcome.text;
    return false;
}

} // namespace tqcn_extract
