// Throughput of Hash::HashFile against `openssl md5` on the same 1 GiB file, and the process's
// peak memory after digesting a small and a large file.
//
// Usage: bench_hash <data file>   (the file is created on the first run and kept)

#include "bench/BenchFiles.h"
#include "install/Hash.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// 1,073,741,824 bytes. Rates are printed in units of 10^6 bytes, so a pass of exactly one second
// shows as 1073.7 MB/s.
constexpr qint64 LargeSize = qint64(1) << 30;
constexpr qint64 SmallSize = qint64(1) << 20;
constexpr int Rounds = 5;

// A file of the right size is reused without looking at its content. A missing file has size 0 and
// one of another length does not match, so both are written anew.
bool createFile(const QString& path, qint64 size)
{
    if (QFileInfo(path).size() == size)
        return true;
    std::printf("Creating %s (%lld bytes)...\n", qPrintable(path), static_cast<long long>(size));
    return BenchFiles::writePseudoRandom(path, size).has_value();
}

double megabytesPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return (double(bytes) / 1e6) / (double(nanoseconds) / 1e9);
}

// A failed openssl run leaves the digest empty and the time at 0. Check the digest before using
// the time, since a rate computed from 0 ns divides by zero.
struct Timed
{
    QString digest;
    qint64 nanoseconds = 0;
};

Timed timeHashFile(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    Timed result;
    result.digest = Hash::HashFile(path, Hash::CALG_MD5);
    result.nanoseconds = timer.nsecsElapsed();
    return result;
}

// The clock starts before the process does, so openssl's start-up counts towards its time. Spread
// over 1 GiB this weighs little; on a small file it would distort the comparison.
Timed timeOpenssl(const QString& path)
{
    QElapsedTimer timer;
    timer.start();
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("md5"), QStringLiteral("-r"), path});
    Timed result;
    // -1 waits without a time limit. A program that cannot be started also ends up here, because
    // the wait then returns false.
    if (!openssl.waitForFinished(-1) || openssl.exitCode() != 0)
        return result;
    result.nanoseconds = timer.nsecsElapsed();
    // "-r" prints "<hex> *<path>".
    result.digest = QString::fromLatin1(openssl.readAllStandardOutput()).section(u' ', 0, 0).toUpper();
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_hash <data file>\n");
        return 2;
    }
    const QString largePath = QFile::decodeName(argv[1]);
    const QString smallPath = largePath + QStringLiteral(".small");
    if (!createFile(largePath, LargeSize) || !createFile(smallPath, SmallSize)) {
        std::fprintf(stderr, "cannot create the data files\n");
        return 1;
    }

    // The peak is a high-water mark that never falls, so the small file has to be digested before
    // the large one. Taken after createFile, this baseline includes whatever writing the files
    // needed on a first run.
    const double peakAtStart = BenchFiles::peakMegabytes();
    timeHashFile(smallPath);
    const double peakAfterSmall = BenchFiles::peakMegabytes();

    // The first pass also warms the page cache, so that both sides then read from memory. Its
    // peak is taken before any openssl process has been started.
    timeHashFile(largePath);
    const double peakAfterLarge = BenchFiles::peakMegabytes();

    std::vector<double> ours;
    std::vector<double> theirs;
    QList<double> oursMs;
    QList<double> theirsMs;
    for (int round = 1; round <= Rounds; ++round) {
        const Timed hashFile = timeHashFile(largePath);
        const Timed openssl = timeOpenssl(largePath);
        // Tested before the digests are compared, so that a failed openssl is reported as such and
        // not as a mismatch.
        if (openssl.digest.isEmpty()) {
            std::fprintf(stderr, "openssl md5 failed\n");
            return 1;
        }
        // The comparison is case-sensitive: openssl's digest was put in upper case to match the
        // form HashFile returns.
        if (hashFile.digest != openssl.digest) {
            std::fprintf(stderr, "digests differ: %s vs %s\n", qPrintable(hashFile.digest),
                         qPrintable(openssl.digest));
            return 1;
        }
        oursMs << hashFile.nanoseconds / 1e6;
        theirsMs << openssl.nanoseconds / 1e6;
        ours.push_back(megabytesPerSecond(LargeSize, hashFile.nanoseconds));
        theirs.push_back(megabytesPerSecond(LargeSize, openssl.nanoseconds));
        std::printf("round %d: HashFile %7.1f MB/s   openssl md5 %7.1f MB/s   digest %s\n", round,
                    ours.back(), theirs.back(), qPrintable(hashFile.digest));
    }
    const double peakAfterRounds = BenchFiles::peakMegabytes();

    // Neither list can be empty here, as a failed round has already returned. The fastest round is
    // the one least disturbed by other load on the machine.
    const double bestOurs = *std::max_element(ours.begin(), ours.end());
    const double bestTheirs = *std::max_element(theirs.begin(), theirs.end());
    std::printf("\nfile: %lld bytes, best of %d rounds\n", static_cast<long long>(LargeSize), Rounds);
    std::printf("HashFile     %7.1f MB/s\n", bestOurs);
    std::printf("openssl md5  %7.1f MB/s\n", bestTheirs);
    // Above 1 means HashFile was faster: 1900 against 2000 MB/s gives 0.950. The goal is only
    // printed and does not change the exit code.
    std::printf("ratio        %7.3f  (goal >= 0.95)\n", bestOurs / bestTheirs);
    std::printf("\npeak memory (ru_maxrss) of this process\n");
    std::printf("  at start                          %6.1f MB\n", peakAtStart);
    std::printf("  after HashFile on the 1 MiB file  %6.1f MB\n", peakAfterSmall);
    std::printf("  after HashFile on the 1 GiB file  %6.1f MB\n", peakAfterLarge);
    std::printf("  after the timed rounds            %6.1f MB (includes starting openssl)\n",
                peakAfterRounds);
    // For bench/compare.sh: the medians of the rounds, in milliseconds.
    std::printf("\nmd5 ms=%.1f peer_ms=%.1f\n", BenchFiles::median(oursMs), BenchFiles::median(theirsMs));
    return 0;
}
