// A transactional install (staged, journalled, every replaced file filed in the backup store) of
// the extractor benchmark's archive over an installation that already holds all of its files,
// against bsdtar extracting the same archive into an empty folder. Prints the medians, their ratio
// and where the install's time goes.
#include "bench/BenchFiles.h"
#include "bench/BenchPackage.h"
#include "extract/tool/StagedInstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

constexpr int kRuns = 5;
constexpr qsizetype kBigMember = BenchPackage::bigMemberBytes;
constexpr int kSmallMembers = BenchPackage::smallMembers;

bool bsdtar(const QString& program, const QString& archive, const QString& folder, double* ms)
{
    QDir().mkpath(folder);
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), folder});
    const bool ok = process.waitForFinished(600'000) && process.exitCode() == 0;
    if (ms)
        *ms = timer.nsecsElapsed() / 1e6;
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString tar = QStringLiteral(TQCN_BSDTAR_PATH);
    if (tar.isEmpty() || !QFileInfo(tar).isExecutable()) {
        std::fprintf(stderr, "bsdtar not found (Debian package libarchive-tools)\n");
        return 1;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString archive = dir.filePath(QStringLiteral("bench.zip"));
    if (!BenchPackage::write(archive))
        return 1;
    std::printf("archive: %.1f MB, one %.0f MB member and %d small ones; every file already installed\n",
                QFileInfo(archive).size() / 1e6, kBigMember / 1e6, kSmallMembers);

    QList<double> ours, theirs, staging, commit;
    for (int run = 0; run < kRuns; ++run) {
        const QString install = dir.filePath(QStringLiteral("install%1").arg(run));
        // The installation already has every file (other content), so every one is backed up.
        if (!bsdtar(tar, archive, install, nullptr))
            return 1;
        QFile(install + QStringLiteral("/lib/TQCore.jar")).resize(kBigMember / 2);
        QDir().mkpath(install + QStringLiteral("/tqcn"));

        std::ostringstream log;
        tqcn_extract::StagedInstall installer(install.toStdString(),
                                              (install + QStringLiteral("/tqcn")).toStdString(), log);
        QElapsedTimer timer;
        double stagedAt = 0;
        QMap<QString, double> firstAt;
        installer.setObserver([&](const std::string& step) {
            const QString name = QString::fromStdString(step).section(u' ', 0, 0);
            if (!firstAt.contains(name))
                firstAt.insert(name, timer.nsecsElapsed() / 1e6);
            if (step == "flush staging")
                stagedAt = timer.nsecsElapsed() / 1e6;
            return true;
        });
        timer.start();
        const auto outcome = installer.install(archive.toStdString());
        const double total = timer.nsecsElapsed() / 1e6;
        if (outcome.result != tqcn_extract::StagedInstall::Result::Installed) {
            std::fprintf(stderr, "install failed:\n%s", log.str().c_str());
            return 1;
        }
        if (run == 0) {
            std::printf("first run, ms from the start: ");
            for (auto it = firstAt.begin(); it != firstAt.end(); ++it)
                std::printf("%s %.0f; ", qPrintable(it.key()), it.value());
            std::printf("end %.0f\n", total);
        }
        ours << total;
        staging << stagedAt;
        commit << total - stagedAt;
        QDir(install).removeRecursively();

        double theirTime = 0;
        const QString empty = dir.filePath(QStringLiteral("bsdtar%1").arg(run));
        if (!bsdtar(tar, archive, empty, &theirTime))
            return 1;
        theirs << theirTime;
        QDir(empty).removeRecursively();
    }
    std::printf(
        "transactional install: median %.0f ms (staging and checking %.0f ms, commit and backup %.0f ms)\n",
        BenchFiles::median(ours), BenchFiles::median(staging), BenchFiles::median(commit));
    std::printf("bsdtar -xf into an empty folder: median %.0f ms\n", BenchFiles::median(theirs));
    std::printf("ratio install / bsdtar: %.3f (goal: at most 1.3)\n",
                BenchFiles::median(ours) / BenchFiles::median(theirs));
    return 0;
}
