#include "extract/tool/WorkingDirectory.h"

#include <system_error>

namespace tqcn_extract {

WorkingDirectory::~WorkingDirectory()
{
    if (m_entered) {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
}

bool WorkingDirectory::enter(const std::string& folder, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec && !std::filesystem::is_directory(folder, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec)
        m_previous = std::filesystem::current_path(ec);
    if (!ec)
        std::filesystem::current_path(folder, ec);
    if (ec) {
        if (error)
            *error = ec.message();
        return false;
    }
    m_entered = true;
    return true;
}

} // namespace tqcn_extract
