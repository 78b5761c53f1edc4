#include "extract/tool/CommandLine.h"
#include "extract/tool/ZipExtractor.h"

#include <clocale>
#include <iostream>

namespace {

// Member names are decoded to the locale's character set, and file names on this system are UTF-8
// whatever locale the updater happened to be started with.
void useUtf8Names()
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
}

} // namespace

int main(int argc, char* argv[])
{
    useUtf8Names();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const std::optional<tqcn_extract::Request> request = tqcn_extract::parseCommandLine(arguments, &error);
    if (!request) {
        std::cerr << "tqcn-extract: 命令行不对：" << error << '\n' << tqcn_extract::usageText();
        return 2;
    }
    tqcn_extract::ZipExtractor extractor(std::cerr);
    return extractor.extract(*request) ? 0 : 1;
}
