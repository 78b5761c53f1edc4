#include "extract/tool/ReplacementFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace tqcn_extract {

namespace {

std::string temporaryNameBeside(const std::string& finalPath)
{
    static unsigned long counter = 0;
    const std::size_t slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
    return folder + ".tqcn-extract-" + std::to_string(::getpid()) + '-' + std::to_string(++counter);
}

} // namespace

ReplacementFile::ReplacementFile(const std::string& finalPath)
    : m_finalPath(finalPath), m_temporaryPath(temporaryNameBeside(finalPath))
{}

ReplacementFile::~ReplacementFile()
{
    discard();
}

bool ReplacementFile::commit(std::string* error)
{
    // rename() replaces the old file in one step; an old symlink of that name is replaced itself,
    // never followed.
    if (std::rename(m_temporaryPath.c_str(), m_finalPath.c_str()) != 0) {
        if (error)
            *error = std::strerror(errno);
        discard();
        return false;
    }
    m_done = true;
    return true;
}

void ReplacementFile::discard()
{
    if (m_done)
        return;
    m_done = true;
    std::remove(m_temporaryPath.c_str());

    const std::filesystem::path temporary(m_temporaryPath);
    const std::string siblingPrefix = temporary.filename().string() + '.';
    std::filesystem::path folder = temporary.parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(siblingPrefix)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

} // namespace tqcn_extract
