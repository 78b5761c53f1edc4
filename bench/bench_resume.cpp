// Downloads the same 200 MB file from a loopback server with the resuming downloader: undisturbed,
// and with the connection cut at five points, each cut taken up by an automatic retry that asks for
// the rest. Both kinds run in turn a few times (the times of single runs of a few hundred
// milliseconds scatter on a busy machine); prints each run, the medians, the bytes the server sent,
// and the ratios (goals: time at most 1.5x, bytes at most 1.05x the file), and checks every copy.
//
// The retries come without a pause here: the pauses (1, 2 and 4 s in the update dialog) are a
// policy towards the server, not a cost of the transfer, and would only measure themselves.
// The server runs on a thread of its own in this process, so that it can count what it sent.
//
// Usage: bench_resume   (works in a temporary folder below the current one)

#include "bench/BenchFiles.h"
#include "platform/Downloader.h"
#include "tests/support/TestHttpServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

constexpr qint64 kFileSize = 200 * 1000 * 1000;
constexpr int kCuts = 5;
constexpr int kRounds = 5;

// Runs f on the server's thread and waits for it.
template <typename F> void onServer(TestHttpServer* server, F f)
{
    QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
}

struct Run
{
    double milliseconds = -1;
    qint64 sent = 0;
    int attempts = 0;
};

Run download(TestHttpServer* server, const QUrl& url, const QString& target)
{
    QFile::remove(target);
    onServer(server, [server] { server->clearRequests(); });
    DownloadOptions options;
    options.resume = true;
    options.maxRetries = kCuts;
    options.retryDelaysMs = {0};
    QElapsedTimer timer;
    timer.start();
    const DownloadResult result = downloadToFile(url, target, options);
    Run run;
    if (!result.ok) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(result.error));
        return run;
    }
    run.milliseconds = timer.nsecsElapsed() / 1e6;
    run.attempts = result.attempts;
    onServer(server, [server, &run] { run.sent = server->bodyBytesSent(); });
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work(QDir::current().filePath(QStringLiteral("bench-resume-XXXXXX")));
    if (!work.isValid() || !QDir(work.path()).mkdir(QStringLiteral("served")))
        return 1;
    const QString served = work.filePath(QStringLiteral("served/payload.bin"));
    const std::optional<QByteArray> expected = BenchFiles::writePseudoRandom(served, kFileSize);
    if (!expected)
        return 1;

    // The server and its sockets are made, used and deleted on the server's thread.
    QThread serverThread;
    QObject anchor;
    anchor.moveToThread(&serverThread);
    serverThread.start();
    TestHttpServer* server = nullptr;
    QMetaObject::invokeMethod(
        &anchor, [&] { server = new TestHttpServer; }, Qt::BlockingQueuedConnection);
    bool listening = false;
    onServer(server, [&] {
        server->serveFolder(work.filePath(QStringLiteral("served")));
        listening = server->listen();
    });
    const auto stop = [&] {
        onServer(server, [server] { delete server; });
        serverThread.quit();
        serverThread.wait();
    };
    if (!listening) {
        stop();
        return 1;
    }
    QUrl url;
    onServer(server, [&] { url = server->url(QStringLiteral("/payload.bin")); });
    const QString target = work.filePath(QStringLiteral("copy.bin"));

    // Untimed, so that both timed runs meet a warm page cache.
    if (download(server, url, target).milliseconds < 0) {
        stop();
        return 1;
    }
    QList<qint64> cuts;
    for (int i = 1; i <= kCuts; ++i)
        cuts << kFileSize * i / (kCuts + 1) + 12345 * i;
    QList<double> wholeTimes;
    QList<double> cutTimes;
    Run whole;
    Run cut;
    for (int round = 1; round <= kRounds; ++round) {
        whole = download(server, url, target);
        if (whole.milliseconds < 0 || BenchFiles::sha256Of(target) != *expected) {
            stop();
            return 1;
        }
        onServer(server, [&] { server->cutAt(QStringLiteral("/payload.bin"), cuts); });
        cut = download(server, url, target);
        if (cut.milliseconds < 0 || BenchFiles::sha256Of(target) != *expected || cut.attempts != kCuts + 1) {
            std::fprintf(stderr, "the copy after the cuts differs from the served file\n");
            stop();
            return 1;
        }
        wholeTimes << whole.milliseconds;
        cutTimes << cut.milliseconds;
        std::printf(
            "round %d: undisturbed %5.0f ms (%lld bytes sent)   cut at %d points %5.0f ms in %d requests "
            "(%lld bytes sent)\n",
            round, whole.milliseconds, static_cast<long long>(whole.sent), kCuts, cut.milliseconds,
            cut.attempts, static_cast<long long>(cut.sent));
    }

    const double wholeMedian = BenchFiles::median(wholeTimes);
    const double cutMedian = BenchFiles::median(cutTimes);
    std::printf("\nfile: %.0f MB, SHA-256 %s; every copy identical\n", kFileSize / 1e6,
                expected->toHex().constData());
    std::printf("median undisturbed   %5.0f ms  %6.1f MB/s\n", wholeMedian, kFileSize / 1e3 / wholeMedian);
    std::printf("median cut at %d      %5.0f ms  %6.1f MB/s\n", kCuts, cutMedian,
                kFileSize / 1e3 / cutMedian);
    std::printf(
        "\ntime   %.2f x undisturbed  (goal <= 1.50)\nbytes  %.4f x the file    (goal <= 1.05, last round)\n",
        cutMedian / wholeMedian, double(cut.sent) / kFileSize);
    // For bench/compare.sh.
    std::printf("\nresume ms=%.1f peer_ms=%.1f\n", cutMedian, wholeMedian);
    stop();
    return 0;
}
