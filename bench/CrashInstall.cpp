// Kills the transactional install with SIGKILL at many points of its staging and at every step of
// its commit (each swap, each filing, each move into the trash), runs the recovery the updater runs
// at its next start, and checks that the installation (outside the working folder) is then exactly
// the old tree or exactly the new one, file by file. Some points also kill the recovery itself once
// before it runs again. Then the same for 还原原版 over an installed package, at every step.
//
// Commit points: a forked child runs the install with a step observer that SIGKILLs the child at
// step N. Staging points: the parent SIGKILLs the child once the staging folder holds M files.
#include "extract/tool/StagedInstall.h"
#include "tests/support/FileTree.h"
#include "tests/support/ZipMaker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Tree = InstallationTree;

bool write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(path.section(u'/', 0, -2));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The old installation: a third of the package's files exist with other content.
bool makeOld(const QString& install)
{
    bool ok = write(install + QStringLiteral("/terraquill.exe"), "launcher") &&
              write(install + QStringLiteral("/lib/TQCore.jar"), "host core") &&
              QDir().mkpath(install + QStringLiteral("/tqcn"));
    for (int i = 0; i < 60; i += 3)
        ok = ok && write(install + QStringLiteral("/assets/%1/f%2.lang").arg(i % 5).arg(i),
                         "host " + QByteArray::number(i));
    return ok;
}

std::size_t stagedCount(const std::string& staging)
{
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(staging, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        count += it->is_regular_file(ec) ? 1 : 0;
    return count;
}

struct Run
{
    QString install;
    std::string work() const { return (install + QStringLiteral("/tqcn")).toStdString(); }
};

// Runs work on an installer in a child process that kills itself with SIGKILL at observer step
// killAtStep (never when it is 0); returns the child's pid.
pid_t forkKilledAt(const Run& run, int killAtStep,
                   const std::function<void(tqcn_extract::StagedInstall&)>& work)
{
    const pid_t child = ::fork();
    if (child == 0) {
        std::ostringstream log;
        tqcn_extract::StagedInstall installer(run.install.toStdString(), run.work(), log);
        int step = 0;
        installer.setObserver([&](const std::string&) {
            if (++step == killAtStep)
                ::kill(::getpid(), SIGKILL);
            return true;
        });
        work(installer);
        ::_exit(0);
    }
    return child;
}

// Runs the install (or with restore, 还原原版) in a child; killAtStep > 0 kills it at that observer
// step, killAtStaged > 0 when the staging folder holds that many files. True when it was killed.
bool killedInstall(const Run& run, const std::string& archive, int killAtStep, std::size_t killAtStaged,
                   bool restore = false)
{
    const pid_t child = forkKilledAt(run, killAtStep, [&](tqcn_extract::StagedInstall& installer) {
        if (restore)
            installer.restore();
        else
            installer.install(archive);
    });
    if (killAtStaged > 0) {
        const std::string staging = run.work() + "/staging";
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (stagedCount(staging) >= killAtStaged) {
                ::kill(child, SIGKILL);
                break;
            }
            ::usleep(200);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

// The updater's recovery, killed once at a step when killAtStep > 0, then run to its end.
void recover(const Run& run, int killAtStep)
{
    if (killAtStep > 0) {
        const pid_t child = forkKilledAt(run, killAtStep,
                                         [](tqcn_extract::StagedInstall& installer) { installer.recover(); });
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    std::ostringstream log;
    tqcn_extract::StagedInstall installer(run.install.toStdString(), run.work(), log);
    installer.recover();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    ZipMaker zip;
    zip.addFile(QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(200000, 1));
    for (int i = 0; i < 60; ++i) {
        if (i == 30) // a large member in the middle, so that staging takes a while
            zip.addFile(QStringLiteral("lib/TQGUI.jar"), ZipMaker::textLikeBytes(30'000'000, 2));
        zip.addFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 5).arg(i),
                    ZipMaker::textLikeBytes(3000 + i, i));
    }
    zip.addFile(QStringLiteral("lang/new/added.txt"), "added");
    const QString archive = dir.filePath(QStringLiteral("package.zip"));
    if (!zip.write(archive))
        return 1;

    // The two trees a run may end in, and the number of observer steps of a whole install.
    const Run reference{dir.filePath(QStringLiteral("reference"))};
    if (!makeOld(reference.install))
        return 1;
    const Tree oldTree = installationTree(reference.install);
    int steps = 0;
    {
        std::ostringstream log;
        tqcn_extract::StagedInstall installer(reference.install.toStdString(), reference.work(), log);
        installer.setObserver([&](const std::string&) { return ++steps > 0; });
        if (installer.install(archive.toStdString()).result !=
            tqcn_extract::StagedInstall::Result::Installed) {
            std::fprintf(stderr, "the reference install failed:\n%s", log.str().c_str());
            return 1;
        }
    }
    const Tree newTree = installationTree(reference.install);
    std::printf("package: %d files; a whole install passes %d steps\n", 62, steps);

    struct Point
    {
        int step;
        std::size_t staged;
        int recoveryKill;
    };
    QList<Point> points;
    const auto leftovers = [](const Run& run) {
        return QFile::exists(run.install + QStringLiteral("/tqcn/journal")) ||
               QFile::exists(run.install + QStringLiteral("/tqcn/staging")) ||
               QFile::exists(run.install + QStringLiteral("/tqcn/aside"));
    };
    for (std::size_t staged : {1, 5, 10, 20, 30, 31, 40, 50, 61})
        points.append({0, staged, 0});
    for (int step = 1; step <= steps; ++step)
        points.append({step, 0, 0});
    // The recovery killed too: after a kill in the moves (undo) and after the commit mark (filing).
    for (const int step : {steps / 3, steps / 2, steps - 40, steps - 5})
        for (const int recoveryKill : {1, 3, 10})
            points.append({step, 0, recoveryKill});

    int asOld = 0, asNew = 0, killed = 0, bad = 0, index = 0;
    for (const Point& point : points) {
        const Run run{dir.filePath(QStringLiteral("run%1").arg(index++))};
        if (!makeOld(run.install))
            return 1;
        killed += killedInstall(run, archive.toStdString(), point.step, point.staged) ? 1 : 0;
        recover(run, point.recoveryKill);
        const Tree now = installationTree(run.install);
        if (now == oldTree && !leftovers(run)) {
            ++asOld;
        } else if (now == newTree && !leftovers(run)) {
            ++asNew;
        } else {
            ++bad;
            std::printf("MIXED after a kill at step %d / %zu staged files / recovery step %d\n", point.step,
                        point.staged, point.recoveryKill);
        }
        QDir(run.install).removeRecursively();
    }
    std::printf("install: %lld kill points (%d processes killed): %d old tree, %d new tree, %d mixed\n",
                static_cast<long long>(points.size()), killed, asOld, asNew, bad);

    // 还原原版 of the installed package, killed at every step (and its recovery at a few): the
    // installation is then the installed one, or the original, and a second restore (when the first
    // was undone) still brings back the original.
    int restoreSteps = 0;
    {
        std::ostringstream log;
        tqcn_extract::StagedInstall installer(reference.install.toStdString(), reference.work(), log);
        installer.setObserver([&](const std::string&) { return ++restoreSteps > 0; });
        if (installer.restore().result != tqcn_extract::StagedInstall::Result::Installed ||
            installationTree(reference.install) != oldTree) {
            std::fprintf(stderr, "the reference restore failed:\n%s", log.str().c_str());
            return 1;
        }
    }
    int restoredOld = 0, restoredNot = 0, restoreBad = 0, restoreKilled = 0;
    QList<Point> restorePoints;
    for (int step = 1; step <= restoreSteps; ++step)
        restorePoints.append({step, 0, 0});
    for (const int step : {restoreSteps / 3, restoreSteps / 2, restoreSteps - 3})
        for (const int recoveryKill : {1, 3})
            restorePoints.append({step, 0, recoveryKill});
    for (const Point& point : restorePoints) {
        const Run run{dir.filePath(QStringLiteral("restore%1").arg(index++))};
        if (!makeOld(run.install))
            return 1;
        {
            std::ostringstream log;
            tqcn_extract::StagedInstall installer(run.install.toStdString(), run.work(), log);
            if (installer.install(archive.toStdString()).result !=
                tqcn_extract::StagedInstall::Result::Installed)
                return 1;
        }
        restoreKilled += killedInstall(run, {}, point.step, 0, true) ? 1 : 0;
        recover(run, point.recoveryKill);
        const Tree now = installationTree(run.install);
        bool whole = !leftovers(run) && (now == oldTree || now == newTree);
        if (whole && now == newTree) {
            // Undone: the originals must still be there to bring back.
            std::ostringstream log;
            tqcn_extract::StagedInstall installer(run.install.toStdString(), run.work(), log);
            whole = installer.restore().result == tqcn_extract::StagedInstall::Result::Installed &&
                    installationTree(run.install) == oldTree;
            ++restoredNot;
        } else if (whole) {
            ++restoredOld;
        }
        if (!whole) {
            ++restoreBad;
            std::printf("MIXED after a restore killed at step %d / recovery step %d\n", point.step,
                        point.recoveryKill);
        }
        QDir(run.install).removeRecursively();
    }
    std::printf("restore: %d steps; %lld kill points (%d processes killed): %d original tree, %d installed "
                "tree (restored again), %d mixed\n",
                restoreSteps, static_cast<long long>(restorePoints.size()), restoreKilled, restoredOld,
                restoredNot, restoreBad);
    return bad == 0 && restoreBad == 0 ? 0 : 1;
}
