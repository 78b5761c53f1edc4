// Fails the file-system calls of the transactional install one at a time, at every call of five
// operations (the install, 还原原版, an install over an install, and 还原原版 or a second install
// after TerraQuill updated itself), and kills it at every step of them, the Linux way and the
// Windows way (no swap in one call, no hard links). Each run is judged three times: by what it
// reported, by what the recovery at the updater's next start makes of it, and by whether 还原原版
// then still gives back the game's own files.
//
// Each operation first runs without faults in a folder of its own, through a seam that counts its
// calls and a step observer that counts its steps; that run also gives the trees a run may end in.
// Then for every point N a forked child runs the operation with call N failed (only N, or N and
// every later one; no space or access denied, retries at once) or killed at step N, and sends its
// outcome back; the parent recovers, restores and judges with faults off.
#include "bench/FaultCampaign.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

using namespace Campaign;

struct Options
{
    std::vector<Operation> operations;
    std::vector<bool> paths;
    std::vector<Mode> modes;
    int stride = 1;
    int spread = 0;
    int point = 0;
    Judging judging;
    QString folder;
};

std::vector<int> pointsOf(int count, const Options& options)
{
    if (options.point > 0)
        return options.point <= count ? std::vector<int>{options.point} : std::vector<int>{};
    int stride = options.stride;
    if (options.spread > 0 && count > options.spread)
        stride = std::max(stride, (count + options.spread - 1) / options.spread);
    std::vector<int> points;
    for (int point = 1; point <= count; point += stride)
        points.push_back(point);
    if (!points.empty() && points.back() != count)
        points.push_back(count); // the last call or step: the clean-up at the end
    return points;
}

bool parse(int argc, char* argv[], Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : "";
        bool known = false;
        if (option == "--operation" && hasValue) {
            for (const Operation operation : kOperations) {
                if (value == operationName(operation)) {
                    options->operations.push_back(operation);
                    known = true;
                }
            }
        } else if (option == "--path" && hasValue && (value == "linux" || value == "windows")) {
            options->paths.push_back(value == "windows");
            known = true;
        } else if (option == "--mode" && hasValue) {
            for (const Mode mode : kModes) {
                if (value == modeName(mode)) {
                    options->modes.push_back(mode);
                    known = true;
                }
            }
        } else if (option == "--log" || option == "--verbose") {
            (option == "--log" ? options->judging.log : options->judging.verbose) = true;
            continue;
        } else if (option == "--folder" && hasValue) {
            options->folder = QString::fromStdString(value);
            known = true;
        } else if (hasValue) {
            int* number = option == "--stride"   ? &options->stride
                          : option == "--spread" ? &options->spread
                          : option == "--point"  ? &options->point
                          : option == "--lines"  ? &options->judging.lines
                          : option == "--limit"  ? &options->judging.limitSeconds
                                                 : nullptr;
            if (number) {
                *number = std::atoi(value.c_str());
                known = *number > 0 || (option == "--lines" && value == "0");
            }
        }
        if (!known) {
            std::fprintf(stderr, "unknown or bad option: %s\n", option.c_str());
            return false;
        }
        ++i;
    }
    if (options->operations.empty())
        options->operations.assign(std::begin(kOperations), std::end(kOperations));
    if (options->paths.empty())
        options->paths = {false, true};
    if (options->modes.empty())
        options->modes.assign(std::begin(kModes), std::end(kModes));
    return true;
}

const char* kUsage =
    "usage: install-fail-test [--operation NAME]... [--path linux|windows]... [--mode NAME]...\n"
    "                         [--stride K | --spread P] [--point N] [--lines M] [--log] [--limit S] "
    "[--folder DIR]\n"
    "  operations: install restore install-over update-restore update-reinstall (default: all)\n"
    "  modes: kill disk-full-once disk-full-onwards in-use-once in-use-onwards (default: all)\n"
    "  --stride K   every K-th point (and the last); --spread P   at most about P points per row\n"
    "  --point N    only point N; --lines M   at most M failing points shown per row (0: none)\n"
    "  --log        the engine's log under each failing point; --limit S   a run's time limit (60 s)\n"
    "  --verbose    the reference's calls and steps, and a line for every point that passes\n"
    "  --folder DIR where to work (default /dev/shm when there is one, else the temporary folder)\n";
} // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parse(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options.folder.isEmpty())
        options.folder = ::access("/dev/shm", W_OK) == 0 ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir dir(options.folder + QStringLiteral("/tqcn-fail-XXXXXX"));
    Packages packages;
    if (!dir.isValid() || !writePackages(dir.path(), &packages)) {
        std::fprintf(stderr, "cannot make the packages in %s\n", qPrintable(options.folder));
        return 1;
    }

    struct Line
    {
        const char* operation;
        const char* path;
        const char* mode;
        Row row;
    };
    std::vector<Line> table;
    int problems = 0;
    int referenceProblems = 0;
    for (const Operation operation : options.operations) {
        for (const bool windowsLike : options.paths) {
            Reference reference;
            reference.operation = operation;
            reference.windowsLike = windowsLike;
            if (!makeReference(dir.path(), packages, options.judging.verbose, &reference,
                               &referenceProblems)) {
                ++referenceProblems;
                continue;
            }
            for (const Mode mode : options.modes) {
                const int count = int(mode == Mode::Kill ? reference.steps.size() : reference.calls.size());
                Row row;
                for (const int point : pointsOf(count, options))
                    judgePoint(reference, mode, point, dir.path(), packages, options.judging, &row);
                if (row.shown < row.failing && options.judging.lines != 0)
                    std::printf("  ... and %d more failing points\n", row.failing - row.shown);
                std::fflush(stdout);
                table.push_back({operationName(operation), pathName(windowsLike), modeName(mode), row});
                problems += row.failing;
            }
            removeFolder(reference.start);
        }
    }

    problems += referenceProblems;
    std::printf("\n%-17s %-8s %-18s %7s %14s %8s %6s %9s %8s\n", "operation", "path", "mode", "points",
                "killed/failed", "wrong", "mixed", "orig.lost", "crashed");
    for (const Line& line : table)
        std::printf("%-17s %-8s %-18s %7d %14d %8d %6d %9d %8d\n", line.operation, line.path, line.mode,
                    line.row.points, line.row.hit, line.row.wrongReports, line.row.mixed,
                    line.row.originalsLost, line.row.crashed);
    if (problems == 0)
        std::printf("no problems\n");
    else
        std::printf("PROBLEMS FOUND: %d failing points, %d in the fault-free runs (the REFERENCE lines)\n",
                    problems - referenceProblems, referenceProblems);
    return problems == 0 ? 0 : 1;
}
