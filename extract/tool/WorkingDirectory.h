#pragma once

#include <filesystem>
#include <string>

namespace tqcn_extract {

// Makes a folder (created when missing) the working directory for as long as it lives, then goes
// back. Extraction runs relative to the destination so that libarchive's refusal of absolute member
// paths can stay on while nothing lands anywhere but under the destination.
class WorkingDirectory
{
public:
    WorkingDirectory() = default;
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool enter(const std::string& folder, std::string* error);

private:
    std::filesystem::path m_previous;
    bool m_entered = false;
};

} // namespace tqcn_extract
