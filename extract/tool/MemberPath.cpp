#include "extract/tool/MemberPath.h"

#include <algorithm>
#include <cctype>

namespace tqcn_extract {

namespace {

bool startsWithDriveLetter(std::string_view name)
{
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

} // namespace

std::optional<std::string> memberPath(std::string_view name, std::string* refusal)
{
    const auto refuse = [refusal](const char* reason) -> std::optional<std::string> {
        if (refusal)
            *refusal = reason;
        return std::nullopt;
    };

    if (name.empty())
        return refuse("为空");

    std::string unified(name);
    for (char& c : unified) {
        if (c == '\\')
            c = '/';
    }

    if (unified.starts_with("//"))
        return refuse("是网络路径（UNC），会写到目标文件夹之外");
    if (unified.starts_with('/'))
        return refuse("是绝对路径，会写到目标文件夹之外");
    if (startsWithDriveLetter(unified))
        return refuse("带有盘符，会写到目标文件夹之外");
    if (unified.find(':') != std::string::npos)
        return refuse("含有 \":\"，在 Windows 上会写到别的位置");

    std::string result;
    std::size_t start = 0;
    while (start <= unified.size()) {
        const std::size_t end = std::min(unified.find('/', start), unified.size());
        const std::string_view element = std::string_view(unified).substr(start, end - start);
        if (element == "..")
            return refuse("含有 \"..\"，会写到目标文件夹之外");
        if (!element.empty() && element != ".") {
            if (!result.empty())
                result += '/';
            result += element;
        }
        start = end + 1;
    }
    return result;
}

} // namespace tqcn_extract
