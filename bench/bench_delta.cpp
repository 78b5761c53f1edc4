// Downloads version 2 of a 50 MB package of 2,000 files, of which 2 files (1 MB) changed since
// version 1, from a loopback server throttled to 2 MB/s: once whole (no earlier package here),
// once as a patch taken from version 1 on disk, once from a server that ignores ranges, and once
// over a version 1 whose bytes were damaged under intact records. Prints times, the bytes the
// server sent and the goals (patch: at most 5% of the package and 0.15x the whole download's
// time), and extracts every result with tqcn-extract to compare the installed trees. Then it
// compares gaps for merging neighbouring ranges, and one range per request against many.
//
// The server runs on a thread of its own in this process, so that it can count what it sent.
// Timings on a shared machine are noisy; the throttle dominates them here.
//
// Usage: bench_delta   (works in a temporary folder below the current one)

#include "install/PackageDownload.h"
#include "platform/ZipPatchDownload.h"
#include "tests/support/FileTree.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/ZipMaker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

constexpr int kFiles = 2000;
constexpr qint64 kThrottle = 2'000'000;
const QString kPath = QStringLiteral("/Download/2/200.zip");

template <typename F> void onServer(TestHttpServer* server, F f)
{
    QMetaObject::invokeMethod(server, f, Qt::BlockingQueuedConnection);
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Version 1: a 10 MB core library and 1,999 files of 5 to 35 KB, content that does not deflate
// (images, fonts), about 50 MB in all. Version 2 replaces two files by 512 KB of new content each.
bool writePackage(const QString& path, bool second)
{
    ZipMaker maker;
    maker.addFile(QStringLiteral("lib/TQCore.jar"), randomBytes(10'000'000, 1));
    for (int i = 1; i < kFiles; ++i) {
        const QString name = QStringLiteral("assets/%1/file%2.dat").arg(i % 40).arg(i);
        if (second && (i == 100 || i == 1500))
            maker.addFile(name, randomBytes(512 * 1024, quint32(100000 + i)));
        else
            maker.addFile(name, randomBytes(5000 + (i * 7919) % 30000, quint32(i + 1)));
    }
    QString error;
    if (!maker.write(path, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

QString md5Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file)
               ? QString::fromLatin1(hash.result().toHex().toUpper())
               : QString();
}

struct Run
{
    bool ok = false;
    double seconds = 0;
    qint64 sent = 0;
    int requests = 0;
    int connections = 0;
    QStringList log;
};

Run download(TestHttpServer* server, const QString& work, const QString& md5, qint64 gap = -1)
{
    const QString target = work + QStringLiteral("/tqcn/2/200.zip");
    QFile::remove(target);
    ZipPatchDownload::discard(target);
    onServer(server, [server] { server->clearRequests(); });
    Run run;
    PackageDownload::Request request;
    onServer(server, [&] { request.url = server->url(kPath); });
    request.target = target;
    request.workingFolder = work + QStringLiteral("/tqcn");
    request.expectedMd5 = md5;
    request.options.resume = true;
    request.options.maxRetries = 1;
    request.options.retryDelaysMs = {0};
    request.options.log = [&run](const QString& line) { run.log << line; };
    request.mergeGap = gap;
    PackageDownload downloader(request);
    QEventLoop loop;
    QObject::connect(&downloader, &PackageDownload::finished, &loop, [&](const DownloadResult& result) {
        run.ok = result.ok && md5Of(target) == md5;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    downloader.start();
    loop.exec();
    run.seconds = clock.nsecsElapsed() / 1e9;
    onServer(server, [&] {
        run.sent = server->bytesSent();
        run.requests = int(server->requestsFor(kPath).size());
        run.connections = server->connectionsAccepted();
    });
    return run;
}

// The tree tqcn-extract installs from the package.
InstallationTree installed(const QString& package, const QString& folder)
{
    QProcess extractor;
    extractor.start(QStringLiteral(TQCN_EXTRACT_PATH), {QStringLiteral("x"), QStringLiteral("-r"),
                                                        QStringLiteral("-o+"), package, folder + u'/'});
    if (!extractor.waitForFinished(600'000) || extractor.exitCode() != 0)
        return {};
    return installationTree(folder);
}

void report(const char* what, const Run& run, qint64 packageSize)
{
    std::printf("%-44s %s  %6.2f s  %10lld bytes sent (%5.2f%%)  %4d requests  %d connection(s)\n", what,
                run.ok ? "ok  " : "FAIL", run.seconds, static_cast<long long>(run.sent),
                100.0 * double(run.sent) / double(packageSize), run.requests, run.connections);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work(QDir::current().filePath(QStringLiteral("bench-delta-XXXXXX")));
    const QString root = work.path();
    if (!work.isValid() || !QDir(root).mkpath(QStringLiteral("served/Download/2")) ||
        !QDir(root).mkpath(QStringLiteral("tqcn/2")) || !QDir(root).mkpath(QStringLiteral("keep")))
        return 1;
    const QString served = root + QStringLiteral("/served") + kPath;
    const QString version1 = root + QStringLiteral("/keep/100.zip");
    if (!writePackage(version1, false) || !writePackage(served, true))
        return 1;
    const qint64 packageSize = QFileInfo(served).size();
    const QString md5 = md5Of(served);
    std::printf("package: %lld bytes, %d files; version 1: %lld bytes\n", static_cast<long long>(packageSize),
                kFiles, static_cast<long long>(QFileInfo(version1).size()));

    QThread serverThread;
    QObject anchor;
    anchor.moveToThread(&serverThread);
    serverThread.start();
    TestHttpServer* server = nullptr;
    QMetaObject::invokeMethod(
        &anchor, [&] { server = new TestHttpServer; }, Qt::BlockingQueuedConnection);
    bool listening = false;
    onServer(server, [&] {
        server->serveFolder(root + QStringLiteral("/served"));
        server->setKeepAlive(true);
        server->setThrottle(kThrottle);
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
    const QString earlier = root + QStringLiteral("/tqcn/1/100.zip");
    const auto placeVersion1 = [&](bool damaged) {
        QDir(root).mkpath(QStringLiteral("tqcn/1"));
        QFile::remove(earlier);
        QFile::copy(version1, earlier);
        if (damaged) {
            // Bytes in the middle of the core library's data change; every record stays as it was.
            QFile file(earlier);
            file.open(QIODevice::ReadWrite);
            file.seek(5'000'000);
            file.write(QByteArray(64, '\x5a'));
        }
    };
    const QString target = root + QStringLiteral("/tqcn/2/200.zip");
    const auto treeOf = [&](const QString& name) {
        return installed(target, root + QStringLiteral("/trees/") + name);
    };

    bool good = true;
    QFile::remove(earlier);
    const Run whole = download(server, root, md5);
    report("whole package (no earlier package)", whole, packageSize);
    const InstallationTree expected = treeOf(QStringLiteral("whole"));
    good = good && whole.ok && expected.size() == kFiles + 42;

    placeVersion1(false);
    const Run patch = download(server, root, md5);
    report("patch from version 1", patch, packageSize);
    const bool patchTree = treeOf(QStringLiteral("patch")) == expected;
    const double sentShare = double(patch.sent) / double(packageSize);
    const double timeRatio = patch.seconds / whole.seconds;
    std::printf("  bytes sent %.2f%% of the package (goal: at most 5%%), time %.3fx the whole download "
                "(goal: at most 0.15x), installed tree %s\n",
                100 * sentShare, timeRatio, patchTree ? "the same" : "DIFFERENT");
    good = good && patch.ok && patchTree && sentShare <= 0.05 && timeRatio <= 0.15;

    onServer(server, [server] { server->setRangeBehaviour(kPath, TestHttpServer::RangeBehaviour::Ignore); });
    const Run ignored = download(server, root, md5);
    report("server ignores ranges", ignored, packageSize);
    const QStringList why = ignored.log.filter(QStringLiteral("改为下载整个汉化包"));
    std::printf("  log: %s\n  installed tree %s\n",
                why.isEmpty() ? "(no reason logged)" : qPrintable(why.first()),
                treeOf(QStringLiteral("ignored")) == expected ? "the same" : "DIFFERENT");
    good = good && ignored.ok && !why.isEmpty();
    onServer(server, [server] { server->setRangeBehaviour(kPath, TestHttpServer::RangeBehaviour::Honour); });

    placeVersion1(true);
    const Run damaged = download(server, root, md5);
    report("version 1 damaged under intact records", damaged, packageSize);
    const QStringList caught = damaged.log.filter(QStringLiteral("MD5"));
    std::printf("  log: %s\n  installed tree %s\n",
                caught.isEmpty() ? "(digest not logged)" : qPrintable(caught.first()),
                treeOf(QStringLiteral("damaged")) == expected ? "the same" : "DIFFERENT");
    good = good && damaged.ok && !caught.isEmpty();
    placeVersion1(false);

    // The connection cut in the middle of the patch's largest range (a changed file): the retry
    // goes on as a patch, asking only for what did not arrive.
    {
        QFile served2(served);
        served2.open(QIODevice::ReadOnly);
        QString error;
        const std::optional<ZipDirectory::Archive> archive = ZipDirectory::read(served2, &error);
        qint64 changedAt = -1;
        for (const ZipDirectory::Member& m : archive ? archive->members : QList<ZipDirectory::Member>()) {
            if (m.name == "assets/20/file1500.dat")
                changedAt = qint64(m.localHeaderOffset);
        }
        onServer(server, [&] { server->cutAt(kPath, {changedAt + 256 * 1024}); });
        const Run cut = download(server, root, md5);
        report("patch cut in the middle, one retry", cut, packageSize);
        const bool resumed = !cut.log.filter(QStringLiteral("续传，已有")).isEmpty() &&
                             cut.log.filter(QStringLiteral("改为下载整个汉化包")).isEmpty();
        std::printf("  %s; %lld bytes more than the patch undisturbed; installed tree %s\n",
                    resumed ? "went on as a patch" : "DID NOT GO ON AS A PATCH",
                    static_cast<long long>(cut.sent - patch.sent),
                    treeOf(QStringLiteral("cut")) == expected ? "the same" : "DIFFERENT");
        good = good && cut.ok && resumed && cut.sent < patch.sent * 3 / 2;
    }

    // Gaps for merging neighbouring ranges, and one range per request, at the same throttle.
    std::printf("\nmerging gaps (multi-range requests) and single ranges, 2 MB/s:\n");
    for (const qint64 gap : {0, 512, 4096, 32768}) {
        const Run run = download(server, root, md5, gap);
        report(qPrintable(QStringLiteral("gap %1 bytes").arg(gap)), run, packageSize);
    }
    onServer(server,
             [server] { server->setRangeBehaviour(kPath, TestHttpServer::RangeBehaviour::SingleOnly); });
    for (const qint64 gap : {512, 16384}) {
        const Run run = download(server, root, md5, gap);
        report(qPrintable(QStringLiteral("one range per request, gap %1 bytes").arg(gap)), run, packageSize);
    }

    stop();
    std::printf("\n%s\n", good ? "all goals met" : "GOALS NOT MET");
    return good ? 0 : 1;
}
