// Downloads the same 200 MB file from a loopback server with downloadToFile and with curl, a few
// runs each in alternating order, checks every copy byte for byte (size and SHA-256), and prints
// the median times, the throughput, their ratio and this process's peak memory.
//
// downloadToFile ends with QSaveFile::commit, which flushes the file to disk (fdatasync) before it
// replaces the target; curl leaves its file to the page cache. So each curl run is followed by an
// fdatasync of its file, timed apart: the figures show curl alone and curl with that flush.
//
// The server is the demo server program, in a process of its own, so that this process does
// nothing but the download and the server's work lands on neither side of the comparison.
//
// Usage: bench_download   (works in a temporary folder below the current one)

#include "bench/BenchFiles.h"
#include "platform/Downloader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {

constexpr qint64 kFileSize = 200 * 1000 * 1000;
constexpr int kRuns = 7;
constexpr int kProcessTimeoutMs = 600'000;

// The peak resident size of another process, from /proc; negative when it cannot be read.
double peakMegabytesOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

double megabytesPerSecond(double milliseconds)
{
    return (double(kFileSize) / 1e6) / (milliseconds / 1e3);
}

QString joined(const QList<double>& values)
{
    QStringList texts;
    for (const double v : values)
        texts << QString::number(v, 'f', 0);
    return texts.join(QStringLiteral(", "));
}

// The demo server serving folder, in its own process; it prints its port on the first line.
class ServerProcess
{
public:
    ~ServerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool start(const QString& program, const QString& folder)
    {
        m_process.setStandardErrorFile(QProcess::nullDevice()); // one log line per request
        m_process.start(program, {folder});
        if (!m_process.waitForStarted(10'000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10'000))
                return false;
        }
        bool ok = false;
        m_port = m_process.readLine().trimmed().toUShort(&ok);
        return ok && m_port != 0;
    }

    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

struct Downloaded
{
    double milliseconds = -1;    // negative when the download failed
    double syncMilliseconds = 0; // curl only: flushing its file afterwards
    int progressCalls = 0;
};

Downloaded withDownloader(const QUrl& url, const QString& target)
{
    Downloaded outcome;
    DownloadOptions options;
    // As the windows use it: with a progress callback, which the downloader throttles.
    options.progress = [&outcome](qint64, qint64) { ++outcome.progressCalls; };
    QElapsedTimer timer;
    timer.start();
    const DownloadResult result = downloadToFile(url, target, options);
    const double elapsed = timer.nsecsElapsed() / 1e6;
    if (!result.ok || result.bytes != kFileSize) {
        std::fprintf(stderr, "downloadToFile failed: %s\n", qPrintable(result.error));
        return outcome;
    }
    outcome.milliseconds = elapsed;
    return outcome;
}

Downloaded withCurl(const QString& curl, const QUrl& url, const QString& target)
{
    Downloaded outcome;
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(curl, {QStringLiteral("-s"), QStringLiteral("-o"), target, url.toString()});
    if (!process.waitForFinished(kProcessTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "curl failed (exit code %d): %s\n", process.exitCode(),
                     process.readAllStandardError().constData());
        return outcome;
    }
    outcome.milliseconds = timer.nsecsElapsed() / 1e6;

    timer.restart();
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly) || ::fdatasync(file.handle()) != 0) {
        std::fprintf(stderr, "cannot flush %s\n", qPrintable(target));
        outcome.milliseconds = -1;
        return outcome;
    }
    outcome.syncMilliseconds = timer.nsecsElapsed() / 1e6;
    return outcome;
}

bool sameAsServed(const QString& path, const QByteArray& expectedDigest, const char* who)
{
    const qint64 size = QFileInfo(path).size();
    const QByteArray digest = BenchFiles::sha256Of(path);
    if (size == kFileSize && digest == expectedDigest)
        return true;
    std::fprintf(stderr, "%s: the copy differs from the served file (%lld bytes, SHA-256 %s)\n", who,
                 static_cast<long long>(size), digest.toHex().constData());
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString serverProgram = QStringLiteral(TQCN_DEMO_SERVER_PATH);
    const QString curl = QStringLiteral(TQCN_CURL_PATH);
    if (curl.isEmpty() || !QFileInfo(curl).isExecutable()) {
        std::fprintf(stderr, "curl was not found: run tools/install-deps.sh and configure again\n");
        return 1;
    }

    QTemporaryDir work(QDir::current().filePath(QStringLiteral("bench-download-XXXXXX")));
    if (!work.isValid() || !QDir(work.path()).mkdir(QStringLiteral("served")))
        return 1;
    const QString served = work.filePath(QStringLiteral("served/payload.bin"));
    const double peakAtStart = BenchFiles::peakMegabytes();
    const std::optional<QByteArray> expectedDigest = BenchFiles::writePseudoRandom(served, kFileSize);
    if (!expectedDigest) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(served));
        return 1;
    }
    const double peakAfterCreate = BenchFiles::peakMegabytes();

    ServerProcess server;
    if (!server.start(serverProgram, work.filePath(QStringLiteral("served")))) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(serverProgram));
        return 1;
    }
    const QUrl url = server.url(QStringLiteral("/payload.bin"));
    const QString ourCopy = work.filePath(QStringLiteral("downloader.bin"));
    const QString curlCopy = work.filePath(QStringLiteral("curl.bin"));
    std::printf("file: %.0f MB, SHA-256 %s\nserver: tqcn-demo-server (pid %lld) at %s\n\n", kFileSize / 1e6,
                expectedDigest->toHex().constData(), static_cast<long long>(server.pid()),
                qPrintable(url.toString()));

    // One untimed download each first, so that both sides meet a warm server and page cache.
    if (withDownloader(url, ourCopy).milliseconds < 0 || withCurl(curl, url, curlCopy).milliseconds < 0)
        return 1;

    QList<double> ours;
    QList<double> theirs;
    QList<double> theirsSynced;
    int progressCalls = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Each copy is written afresh: the previous one is removed outside the timing.
        QFile::remove(ourCopy);
        QFile::remove(curlCopy);
        Downloaded downloader;
        Downloaded byCurl;
        if (run % 2 == 0) {
            downloader = withDownloader(url, ourCopy);
            byCurl = withCurl(curl, url, curlCopy);
        } else {
            byCurl = withCurl(curl, url, curlCopy);
            downloader = withDownloader(url, ourCopy);
        }
        if (downloader.milliseconds < 0 || byCurl.milliseconds < 0)
            return 1;
        if (!sameAsServed(ourCopy, *expectedDigest, "downloadToFile") ||
            !sameAsServed(curlCopy, *expectedDigest, "curl"))
            return 1;
        ours << downloader.milliseconds;
        theirs << byCurl.milliseconds;
        theirsSynced << byCurl.milliseconds + byCurl.syncMilliseconds;
        progressCalls = downloader.progressCalls;
        std::printf("run %d: downloadToFile %6.0f ms   curl %6.0f ms (+ fdatasync %4.0f ms)   "
                    "both copies identical\n",
                    run + 1, downloader.milliseconds, byCurl.milliseconds, byCurl.syncMilliseconds);
    }
    const double peakAfterDownloads = BenchFiles::peakMegabytes();
    const double serverPeak = peakMegabytesOf(server.pid());

    const double ourMedian = BenchFiles::median(ours);
    const double theirMedian = BenchFiles::median(theirs);
    const double theirSyncedMedian = BenchFiles::median(theirsSynced);
    std::printf("\nmedian of %d runs (ms: downloadToFile %s; curl %s)\n", kRuns, qPrintable(joined(ours)),
                qPrintable(joined(theirs)));
    std::printf("downloadToFile  %6.0f ms  %7.1f MB/s  (%d progress calls in the last run)\n", ourMedian,
                megabytesPerSecond(ourMedian), progressCalls);
    std::printf("curl -s -o      %6.0f ms  %7.1f MB/s\n", theirMedian, megabytesPerSecond(theirMedian));
    std::printf("curl + fdatasync %5.0f ms  %7.1f MB/s\n", theirSyncedMedian,
                megabytesPerSecond(theirSyncedMedian));
    std::printf("ratio           %6.2f x curl's speed  (goal >= 0.80)\n", theirMedian / ourMedian);
    std::printf("                %6.2f x the speed of curl + fdatasync (the same work as the commit)\n",
                theirSyncedMedian / ourMedian);
    std::printf("\npeak memory (ru_maxrss) of this process\n");
    std::printf("  at start                              %6.1f MB\n", peakAtStart);
    std::printf("  after writing the 200 MB file         %6.1f MB\n", peakAfterCreate);
    std::printf("  after %d downloads with downloadToFile %6.1f MB\n", kRuns + 1, peakAfterDownloads);
    if (serverPeak >= 0)
        std::printf("peak memory (VmHWM) of the server      %6.1f MB\n", serverPeak);
    // For bench/compare.sh: the peer does the same flush as the download's commit.
    std::printf("\ndownload ms=%.1f peer_ms=%.1f curl_ms=%.1f\n", ourMedian, theirSyncedMedian, theirMedian);
    return 0;
}
