#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tqcn_extract {

// An open folder that files are made in by name, so that the length of the path leading to it never
// matters and nothing is looked up again through the current directory. Closes itself.
class Folder
{
public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool isOpen() const;

#ifdef _WIN32
    explicit Folder(std::filesystem::path path) : m_path(std::move(path)) {}
    // Absolute, with the \\?\ prefix that lifts the path length limit.
    const std::filesystem::path& path() const
    {
        return m_path;
    }
#else
    explicit Folder(int descriptor) : m_descriptor(descriptor) {}
    int descriptor() const
    {
        return m_descriptor;
    }
#endif

private:
#ifdef _WIN32
    std::filesystem::path m_path;
#else
    int m_descriptor = -1;
#endif
};

// The destination of one extraction, opened once (and made when missing); every member lands
// relative to it.
//
// Symbolic links met on the way to a member are followed: the extractor never makes links, so any
// link already on disk is the player's own (a `lib` moved to another disk, say). The member's own
// name is never followed; see ReplacementFile.
class WorkingDirectory
{
public:
    WorkingDirectory() = default;
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool enter(const std::string& folder, std::string* error);

    // The folder at `path` ('/'-separated, relative, without "." or ".." elements; empty for the
    // destination itself), with every missing folder on the way made. nullptr with the reason when
    // some element is a file or cannot be made or opened. Valid until the next call.
    const Folder* folder(const std::string& path, std::string* error);

private:
    Folder m_root;
    // Members come grouped by folder, or spread over a few dozen folders in turn: keeping those
    // open saves walking their paths again for every member.
    static constexpr std::size_t kOpenFolders = 128;
    std::map<std::string, Folder> m_open;
};

} // namespace tqcn_extract
