#include "extract/tool/CommandLine.h"
#include "extract/tool/StagedInstall.h"
#include "extract/tool/SystemText.h"
#include "extract/tool/Trash.h"
#include "extract/tool/ZipExtractor.h"

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

#ifdef _WIN32
// The command line and the environment arrive in the system's code page through main()'s narrow
// arguments, which cannot hold every name (a Chinese install folder on a Western Windows): both are
// taken in wide form and converted to UTF-8.
std::vector<std::string> argumentsOf(int argc, wchar_t* argv[])
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(tqcn_extract::utf8FromWide(argv[i]));
    return arguments;
}

std::string workFolderSetting()
{
    const wchar_t* value = _wgetenv(L"TQCN_WORK_FOLDER");
    return value ? tqcn_extract::utf8FromWide(value) : std::string();
}
#else
// Member names are decoded to the locale's character set, and file names on this system are UTF-8
// whatever locale the updater happened to be started with.
void useUtf8Names()
{
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "");
}

std::vector<std::string> argumentsOf(int argc, char* argv[])
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::string workFolderSetting()
{
    const char* value = std::getenv("TQCN_WORK_FOLDER");
    return value ? std::string(value) : std::string();
}
#endif

int run(const std::vector<std::string>& arguments)
{
    std::string error;
    const std::optional<tqcn_extract::Request> request = tqcn_extract::parseCommandLine(arguments, &error);
    if (!request) {
        std::cerr << "tqcn-extract: 命令行不对：" << error << '\n' << tqcn_extract::usageText();
        return 2;
    }
    if (request->emptyTrash) {
        std::string refusal;
        if (tqcn_extract::emptyTrashNamed(request->destination, &refusal))
            return 0;
        std::cerr << "tqcn-extract: 回收文件夹未清空：" << refusal << '\n';
        return 1;
    }
    // The updater names its working folder when it installs a whole package: the installation is
    // then staged there and committed wholly or not at all, with the replaced files kept. The
    // command line stays the one every extraction uses; a single member, or a run by hand without
    // the variable, is extracted directly as before.
    const std::string workFolder = workFolderSetting();
    if (request->restore && workFolder.empty()) {
        std::cerr << "tqcn-extract: 还原需要工作文件夹（TQCN_WORK_FOLDER）。\n";
        return 2;
    }
    if (!workFolder.empty() && !request->member) {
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

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
{
    // Binary: the updater reads the UTF-8 text exactly as written, without carriage returns.
    _setmode(_fileno(stderr), _O_BINARY);
    return run(argumentsOf(argc, argv));
}
#else
int main(int argc, char* argv[])
{
    useUtf8Names();
    // The zip reader turns every member's time into local time; without TZ the C library looks at
    // /etc/localtime again for each one. Naming the same zone once keeps the result and drops the
    // look-ups.
    if (!std::getenv("TZ"))
        ::setenv("TZ", ":/etc/localtime", 0);
    return run(argumentsOf(argc, argv));
}
#endif
