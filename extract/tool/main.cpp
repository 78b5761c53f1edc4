#include "extract/tool/CommandLine.h"
#include "extract/tool/StagedInstall.h"
#include "extract/tool/ZipExtractor.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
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
    // The updater names its working folder when it installs a whole package: the installation is
    // then staged there and committed wholly or not at all, with the replaced files kept. The
    // command line stays the one every extraction uses; a single member, or a run by hand without
    // the variable, is extracted directly as before.
    const char* workFolder = std::getenv("TQCN_WORK_FOLDER");
    if (request->restore && !(workFolder && *workFolder)) {
        std::cerr << "tqcn-extract: 还原需要工作文件夹（TQCN_WORK_FOLDER）。\n";
        return 2;
    }
    if (workFolder && *workFolder && !request->member) {
        tqcn_extract::StagedInstall install(request->destination, workFolder, std::cerr);
        // The updater shows how far the run is; a few lines a second are plenty.
        auto last = std::chrono::steady_clock::time_point{};
        install.setProgress([&last](const std::string& phase, std::size_t done, std::size_t total) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(200) && done != total)
                return;
            last = now;
            std::cerr << tqcn_extract::StagedInstall::progressPrefix << phase << ' ' << done << ' ' << total
                      << std::endl;
        });
        if (request->restore) {
            // Thousands of files take seconds: run here, the updater's window stays free.
            const auto outcome = install.restore();
            return outcome.result == tqcn_extract::StagedInstall::Result::Installed ? 0 : 1;
        }
        const auto outcome = install.install(request->archive);
        return outcome.result == tqcn_extract::StagedInstall::Result::Installed ? 0 : 1;
    }
    tqcn_extract::ZipExtractor extractor(std::cerr);
    return extractor.extract(*request) ? 0 : 1;
}
