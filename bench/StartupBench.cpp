// Start-up, from exec to the window's first paint on an Xvfb of its own, of the
// updater in a host installation against a bare Qt window with a label; then the updater again
// after a kill during staging (2,001 files left in tqcn/staging, no journal), and with a full
// tqcn/trash as well, where it also times how long the trash takes to empty in the background.
// Medians of the runs, the kinds taken in turn (rotated) so that drift hits each alike.
//
// usage: startup-bench <tqcn-updater> <bare-window> [runs]
#include "bench/BenchFiles.h"
#include "tests/support/FakeInstallation.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QThread>

#include <cstdio>

namespace {

constexpr int kLeftoverFiles = 2001;

enum class Kind
{
    Bare,
    BareChinese,
    Clean,
    Staging,
    Trash,
};

bool writeLeftovers(const QString& root)
{
    // Spread as a package would be: 20 folders of 100 files, and one at the top.
    for (int i = 0; i < kLeftoverFiles; ++i) {
        const QString folder = i == 0 ? root : root + QStringLiteral("/data/part%1").arg(i % 20);
        if (!QDir().mkpath(folder))
            return false;
        QFile file(folder + QStringLiteral("/member%1.txt").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, 'm')) != 4096)
            return false;
    }
    return true;
}

bool isEmptyOrMissing(const QString& folder)
{
    return !QFileInfo::exists(folder) ||
           QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

class Display
{
public:
    // A fresh Xvfb of its own: nothing else draws there meanwhile.
    bool open()
    {
        m_xvfb.start(QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                      QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                      QStringLiteral("tcp")});
        if (!m_xvfb.waitForStarted(5000))
            return false;
        QByteArray number;
        QElapsedTimer waited;
        waited.start();
        while (!number.contains('\n') && waited.elapsed() < 10000) {
            m_xvfb.waitForReadyRead(200);
            number += m_xvfb.readAllStandardOutput();
        }
        if (!number.contains('\n'))
            return false;
        qputenv("DISPLAY", ":" + number.trimmed());
        return true;
    }
    ~Display()
    {
        if (m_xvfb.state() != QProcess::NotRunning) {
            m_xvfb.terminate();
            m_xvfb.waitForFinished(5000);
        }
    }

private:
    QProcess m_xvfb;
};

struct Run
{
    double paintMs = -1;
    double emptiedMs = -1; // the trash and the staging folder gone (Trash only)
};

Run startOnce(const QString& program, const QStringList& arguments, const QString& workingFolder,
              bool waitForTrash)
{
    Run run;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TQCN_BENCH_FIRST_PAINT"), QStringLiteral("1"));
    // Nothing leaves the machine; the manifest fetch starts a second after the window anyway.
    env.insert(QStringLiteral("TQCN_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(env);
    process.setProgram(program);
    process.setArguments(arguments);
    // waitForReadyRead() waits for the read channel only: standard error, where the line comes.
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    process.start();
    QByteArray err;
    while (clock.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        err += process.readAllStandardError();
        if (err.contains("first-paint")) {
            run.paintMs = clock.nsecsElapsed() / 1e6;
            break;
        }
    }
    if (run.paintMs >= 0 && waitForTrash) {
        const QString trash = workingFolder + QStringLiteral("/trash");
        const QString staging = workingFolder + QStringLiteral("/staging");
        while (clock.elapsed() < 60000) {
            if (isEmptyOrMissing(trash) && isEmptyOrMissing(staging)) {
                run.emptiedMs = clock.nsecsElapsed() / 1e6;
                break;
            }
            QThread::msleep(5);
        }
    }
    process.terminate(); // the updater closes as from its close box
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (run.paintMs < 0)
        std::fprintf(stderr, "%s: no first paint; standard error:\n%s\n", qPrintable(program),
                     err.constData());
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: startup-bench <tqcn-updater> <bare-window> [runs]\n");
        return 2;
    }
    const int runs = args.size() > 3 ? qMax(1, args[3].toInt()) : 7;
    Display display;
    if (!display.open()) {
        std::fprintf(stderr, "no X display: install Xvfb (Debian package xvfb)\n");
        return 1;
    }
    FakeInstallation installation;
    const QString updater = installation.folder() + QStringLiteral("/tqcn-updater");
    if (!installation.isValid() || !QFile::copy(args[1], updater)) {
        std::fprintf(stderr, "cannot lay out the installation\n");
        return 1;
    }
    const QString work = installation.folder() + QStringLiteral("/tqcn");
    std::printf("display %s; %d runs of each, after one run of each not counted\n",
                qgetenv("DISPLAY").constData(), runs);

    const QList<Kind> kinds = {Kind::Bare, Kind::BareChinese, Kind::Clean, Kind::Staging, Kind::Trash};
    QMap<Kind, QList<double>> paint;
    QList<double> emptied;
    for (int round = 0; round <= runs; ++round) {
        for (int k = 0; k < kinds.size(); ++k) {
            // Rotated, and backwards every other round, so that no kind always follows the same one.
            const int at = (k + round) % kinds.size();
            const Kind kind = kinds[round % 2 ? kinds.size() - 1 - at : at];
            // Every run starts from the same tree: no staging, no trash (made untimed).
            QDir(work + QStringLiteral("/staging")).removeRecursively();
            QDir(work + QStringLiteral("/trash")).removeRecursively();
            if (kind == Kind::Staging || kind == Kind::Trash) {
                if (!writeLeftovers(work + QStringLiteral("/staging")))
                    return 1;
            }
            if (kind == Kind::Trash && !writeLeftovers(work + QStringLiteral("/trash/1-earlier-run")))
                return 1;
            // What was just written is on the disk before the clock starts, as after a restart.
            QProcess::execute(QStringLiteral("sync"), {});
            const bool bare = kind == Kind::Bare || kind == Kind::BareChinese;
            const Run run = startOnce(bare ? args[2] : updater,
                                      kind == Kind::BareChinese ? QStringList{QStringLiteral("--chinese")}
                                                                : QStringList{},
                                      work, kind == Kind::Trash);
            if (run.paintMs < 0)
                return 1;
            if (round == 0)
                continue;
            paint[kind] << run.paintMs;
            if (kind == Kind::Trash)
                emptied << run.emptiedMs;
        }
    }
    const double bare = BenchFiles::median(paint[Kind::Bare]);
    const double bareChinese = BenchFiles::median(paint[Kind::BareChinese]);
    const double clean = BenchFiles::median(paint[Kind::Clean]);
    const double staging = BenchFiles::median(paint[Kind::Staging]);
    const double trash = BenchFiles::median(paint[Kind::Trash]);
    const auto list = [](const QList<double>& values) {
        QStringList texts;
        for (double v : values)
            texts << QString::number(v, 'f', 0);
        return texts.join(u' ');
    };
    std::printf("exec to first paint, ms: bare window %s; with a Chinese label %s; updater %s; with 2,001 "
                "staged files left %s; "
                "and a full trash %s (emptied at %s)\n",
                qPrintable(list(paint[Kind::Bare])), qPrintable(list(paint[Kind::BareChinese])),
                qPrintable(list(paint[Kind::Clean])), qPrintable(list(paint[Kind::Staging])),
                qPrintable(list(paint[Kind::Trash])), qPrintable(list(emptied)));
    std::printf("updater %.0f ms, bare Qt window %.0f ms: %.2fx (goal: at most 1.15x)\n", clean, bare,
                clean / bare);
    std::printf("bare Qt window with a Chinese label %.0f ms: updater %.2fx of it\n", bareChinese,
                clean / bareChinese);
    std::printf("after a kill during staging %.0f ms: %+.0f ms against a clean start (goal: within 100 ms)\n",
                staging, staging - clean);
    std::printf("with %d files in tqcn/trash as well %.0f ms; trash and staging empty %.0f ms after exec\n",
                kLeftoverFiles, trash, BenchFiles::median(emptied));
    // One line each for bench/compare.sh.
    std::printf("startup ms=%.1f peer_ms=%.1f\n", clean, bare);
    std::printf("startup-chinese ms=%.1f peer_ms=%.1f\n", clean, bareChinese);
    std::printf("startup-staging ms=%.1f peer_ms=%.1f\n", staging, clean);
    std::printf("startup-trash ms=%.1f peer_ms=%.1f emptied_ms=%.1f\n", trash, clean,
                BenchFiles::median(emptied));
    return 0;
}
