/*
 * Matches the argument list against the accepted forms and fills a Request, or returns nothing and
 * gives a reason. The two-word forms are tried first; whatever is left must pass the count, the
 * switches and the check for empty values, in that order, before any element is used by its index.
 */
#include "extract/tool/CommandLine.h"

namespace tqcn_extract {

namespace {

const std::vector<std::string> kSwitches = {"x", "-r", "-o+"};

} // namespace

std::optional<Request> parseCommandLine(const std::vector<std::string>& arguments, std::string* error)
{
    // error may be null: the caller then learns only that the list was refused.
    const auto fail = [error](std::string reason) -> std::optional<Request> {
        if (error)
            *error = std::move(reason);
        return std::nullopt;
    };

    // With an empty folder this does not match and falls through to the count check, so the
    // refusal speaks of 2 arguments.
    if (arguments.size() == 2 && arguments[0] == "restore" && !arguments[1].empty()) {
        Request request;
        request.destination = arguments[1];
        request.restore = true;
        return request;
    }
    if (arguments.size() == 2 && arguments[0] == "empty-trash" && !arguments[1].empty()) {
        Request request;
        request.destination = arguments[1];
        request.emptyTrash = true;
        return request;
    }
    if (arguments.size() != 5 && arguments.size() != 6)
        return fail("参数个数不对：需要 5 或 6 个，收到 " + std::to_string(arguments.size()) + " 个。");
    for (std::size_t i = 0; i < kSwitches.size(); ++i) {
        if (arguments[i] != kSwitches[i])
            return fail("第 " + std::to_string(i + 1) + " 个参数应为 \"" + kSwitches[i] + "\"，收到 \"" +
                        arguments[i] + "\"。");
    }
    for (std::size_t i = kSwitches.size(); i < arguments.size(); ++i) {
        if (arguments[i].empty())
            return fail("第 " + std::to_string(i + 1) + " 个参数为空。");
    }

    Request request;
    // Five arguments put the destination at index 4, six put the member there and the destination
    // at 5; back() fits both.
    request.archive = arguments[3];
    if (arguments.size() == 6)
        request.member = arguments[4];
    request.destination = arguments.back();
    return request;
}

std::string usageText()
{
    return "用法：tqcn-extract x -r -o+ <压缩包> [<成员>] <目标文件夹>\n"
           "把 zip 压缩包（包括 jar）中的全部成员，或根目录下指定的一个成员，解压到目标文件夹，\n"
           "按成员在压缩包中的路径建立子文件夹，已有的同名文件直接替换。\n"
           "      tqcn-extract restore <目标文件夹>\n"
           "把备份中的原版文件放回目标文件夹（需要环境变量 TQCN_WORK_FOLDER）。\n"
           "      tqcn-extract empty-trash <工作文件夹>\n"
           "清空工作文件夹中的回收文件夹（trash）。\n";
}

} // namespace tqcn_extract
