// Extracts the same archive with tqcn-extract and with bsdtar, a few runs each into fresh folders,
// and prints the median times and their ratio.
//
// With --crowded, compares instead the clean-up after failed members: N one-byte files in one folder
// followed by N members there whose names are too long to create, against the same members spread
// over many folders. Clean-up that looked at a failed member's folder would cost N^2 in the first.
#include "bench/BenchFiles.h"
#include "bench/BenchPackage.h"
#include "tests/support/ZipMaker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRuns = 5;
constexpr qsizetype kBigMember = BenchPackage::bigMemberBytes;
constexpr int kSmallMembers = BenchPackage::smallMembers;

// Milliseconds for one run, or a negative value when the program failed.
double timeRun(const QString& program, const QStringList& arguments, int expectedExitCode = 0)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(600'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != expectedExitCode) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        return -1;
    }
    return timer.nsecsElapsed() / 1e6;
}

QString joined(const QList<double>& values)
{
    QStringList texts;
    for (double v : values)
        texts << QString::number(v, 'f', 0);
    return texts.join(QStringLiteral(", "));
}

// N one-byte files, then N members with 300-byte names, in `folders` folders.
bool writeCrowdedArchive(const QString& archive, int members, int folders)
{
    ZipMaker maker;
    for (int i = 0; i < members; ++i)
        maker.addFile(QStringLiteral("d%1/f%2").arg(i % folders).arg(i), "x");
    const QString longName = QString(300, u'n');
    for (int i = 0; i < members; ++i)
        maker.addFile(QStringLiteral("d%1/%2%3").arg(i % folders).arg(longName).arg(i), "y");
    QString error;
    if (!maker.write(archive, &error)) {
        std::fprintf(stderr, "cannot make the archive: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

int crowded(const QString& extractor, const QTemporaryDir& dir)
{
    for (const int members : {4000, 8000}) {
        double medians[2] = {0, 0};
        const int folderCounts[2] = {1, members / 10};
        for (int k = 0; k < 2; ++k) {
            const QString archive = dir.filePath(QStringLiteral("crowded%1.zip").arg(k));
            if (!writeCrowdedArchive(archive, members, folderCounts[k]))
                return 1;
            QList<double> times;
            for (int run = 0; run < kRuns; ++run) {
                const QString folder = dir.filePath(QStringLiteral("out%1").arg(run));
                // Every long name fails, so the run fails.
                const double time = timeRun(
                    extractor,
                    {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), archive, folder}, 1);
                QDir(folder).removeRecursively();
                if (time < 0)
                    return 1;
                times << time;
            }
            medians[k] = BenchFiles::median(times);
            std::printf("%d + %d members in %d folder(s): median %.0f ms (runs: %s)\n", members, members,
                        folderCounts[k], medians[k], qPrintable(joined(times)));
        }
        std::printf("ratio one folder / spread out at %d: %.2f (goal: at most 2)\n", members,
                    medians[0] / medians[1]);
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString extractor = QStringLiteral(TQCN_EXTRACT_PATH);
    if (app.arguments().contains(QStringLiteral("--crowded"))) {
        QTemporaryDir dir;
        return dir.isValid() ? crowded(extractor, dir) : 1;
    }
    const QString bsdtar = QStringLiteral(TQCN_BSDTAR_PATH);

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString archive = dir.filePath(QStringLiteral("bench.zip"));
    if (!BenchPackage::write(archive))
        return 1;
    std::printf("archive: %.1f MB compressed, one %.0f MB member and %d small ones (deflate)\n",
                QFileInfo(archive).size() / 1e6, kBigMember / 1e6, kSmallMembers);

    const bool withBsdtar = !bsdtar.isEmpty() && QFileInfo(bsdtar).isExecutable();
    QList<double> ours;
    QList<double> theirs;
    for (int run = 0; run < kRuns; ++run) {
        // Alternating keeps slow drifts of the machine from favouring one side.
        const QString ourFolder = dir.filePath(QStringLiteral("ours%1").arg(run));
        const double ourTime = timeRun(extractor, {QStringLiteral("x"), QStringLiteral("-r"),
                                                   QStringLiteral("-o+"), archive, ourFolder});
        QDir(ourFolder).removeRecursively();
        if (ourTime < 0)
            return 1;
        ours << ourTime;

        if (withBsdtar) {
            const QString theirFolder = dir.filePath(QStringLiteral("bsdtar%1").arg(run));
            QDir().mkpath(theirFolder);
            const double theirTime =
                timeRun(bsdtar, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), theirFolder});
            QDir(theirFolder).removeRecursively();
            if (theirTime < 0)
                return 1;
            theirs << theirTime;
        }
    }

    std::printf("tqcn-extract: median %.0f ms (runs: %s)\n", BenchFiles::median(ours),
                qPrintable(joined(ours)));
    if (!withBsdtar) {
        std::printf("bsdtar not found (Debian package libarchive-tools): no comparison\n");
        return 0;
    }
    std::printf("bsdtar -xf:   median %.0f ms (runs: %s)\n", BenchFiles::median(theirs),
                qPrintable(joined(theirs)));
    std::printf("ratio tqcn-extract / bsdtar: %.3f (goal: at most 1.1)\n",
                BenchFiles::median(ours) / BenchFiles::median(theirs));
    return 0;
}
