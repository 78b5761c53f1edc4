// The transactional install, run as the updater runs it (the real extractor process with its
// working folder), over an installation that already holds an older version of every file,
// against bsdtar extracting the same package into an empty folder, bare and followed by a syncfs
// of that folder (`sync -f`, the flush the install makes before its journal). Then 还原原版 of (a)
// against the install of (a), and the emptying of the trash each leaves behind (measured apart: the
// updater does it on a worker thread after the result).
//
// Packages: (a) one 50 MB member and 2,000 small files, (b) 20,000 small files, (c) one 1 GiB
// member (left out with --quick or TQCN_BENCH_QUICK=1: it needs a few GB of disk).
//
// Every measurement is preceded by a `sync`, so that no run flushes what the one before it (or its
// preparation) wrote; the order of the rivals rotates from run to run. One line per median, as
// bench/compare.sh reads them: "install-a ms=1234.5".
#include "bench/BenchFiles.h"
#include "bench/BenchPackage.h"
#include "tests/support/ZipMaker.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

struct Options
{
    int runs = 5;
    bool quick = false;
    QString packageOnly; // --package a|b|c FILE: only write that package (for profiling by hand)
    QString packageFile;
};

Options options(const QStringList& arguments)
{
    Options o;
    o.quick = qEnvironmentVariableIntValue("TQCN_BENCH_QUICK") != 0;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == u"--quick")
            o.quick = true;
        else if (arguments[i] == u"--runs" && i + 1 < arguments.size())
            o.runs = std::max(1, arguments[++i].toInt());
        else if (arguments[i] == u"--package" && i + 2 < arguments.size()) {
            o.packageOnly = arguments[++i];
            o.packageFile = arguments[++i];
        }
    }
    return o;
}

bool makePackage(char which, const QString& zipFile)
{
    if (which == 'a')
        return BenchPackage::write(zipFile);
    ZipMaker maker;
    if (which == 'b') {
        for (int i = 0; i < 20000; ++i) {
            maker.addFile(QStringLiteral("assets/%1/file%2.lang").arg(i % 200).arg(i),
                          ZipMaker::textLikeBytes(1000 + (i * 37) % 7000, i));
        }
    } else {
        maker.addFile(QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(qsizetype{1} << 30, 7));
    }
    QString error;
    if (!maker.write(zipFile, &error)) {
        std::fprintf(stderr, "cannot make package (%c): %s\n", which, qPrintable(error));
        return false;
    }
    return true;
}

// Runs a program to its end; its wall time in ms, or a negative number when it failed.
double timed(const QString& program, const QStringList& arguments, const QString& workFolder = {})
{
    QProcess process;
    if (!workFolder.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TQCN_WORK_FOLDER"), workFolder);
        process.setProcessEnvironment(environment);
    }
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    const bool ok = process.waitForFinished(1'800'000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!ok)
        std::fprintf(stderr, "%s %s failed\n", qPrintable(program), qPrintable(arguments.join(u' ')));
    return ok ? ms : -1;
}

void syncAll()
{
    QProcess::execute(QStringLiteral("sync"), {});
}

class Bench
{
public:
    Bench(QString tar, QString extractor, QString dir)
        : m_tar(std::move(tar)), m_extractor(std::move(extractor)), m_dir(std::move(dir))
    {}

    // One package: every rival once per run, in an order that rotates; medians printed.
    bool package(char which, int runs)
    {
        const QString archive = m_dir + QStringLiteral("/package-%1.zip").arg(which);
        if (!makePackage(which, archive))
            return false;
        std::printf("package (%c): %.1f MB\n", which, QFileInfo(archive).size() / 1e6);
        std::fflush(stdout);
        const QString tag = QString(QChar::fromLatin1(which));
        QMap<QString, QList<double>> times;
        const QList<std::function<bool()>> rivals = {
            [&] { return install(archive, tag, which == 'a', &times); },
            [&] { return bsdtar(archive, false, &times[QStringLiteral("bsdtar-") + tag]); },
            [&] { return bsdtar(archive, true, &times[QStringLiteral("bsdtar-syncfs-") + tag]); },
        };
        for (int run = 0; run < runs; ++run) {
            for (qsizetype i = 0; i < rivals.size(); ++i) {
                if (!rivals[(i + run) % rivals.size()]())
                    return false;
            }
        }
        for (auto it = times.begin(); it != times.end(); ++it)
            m_medians.insert(it.key(), BenchFiles::median(it.value()));
        for (const QString& name : {QStringLiteral("install-"), QStringLiteral("bsdtar-"),
                                    QStringLiteral("bsdtar-syncfs-"), QStringLiteral("restore-"),
                                    QStringLiteral("trash-empty-"), QStringLiteral("trash-empty-restore-")}) {
            if (m_medians.contains(name + tag))
                std::printf("%s%s ms=%.1f\n", qPrintable(name), qPrintable(tag), m_medians.value(name + tag));
        }
        std::fflush(stdout);
        return true;
    }

    // goal 0: the ratio alone.
    void ratio(const QString& of, const QString& to, double goal) const
    {
        if (!m_medians.contains(of) || !m_medians.contains(to))
            return;
        const double value = m_medians.value(of) / m_medians.value(to);
        if (goal <= 0) {
            std::printf("ratio %s/%s=%.3f\n", qPrintable(of), qPrintable(to), value);
            return;
        }
        std::printf("ratio %s/%s=%.3f (goal <= %.2f: %s)\n", qPrintable(of), qPrintable(to), value, goal,
                    value <= goal ? "met" : "missed");
    }

private:
    // The installation holds every file already, the big one in an older (shorter) version.
    bool prepare(const QString& archive, const QString& install)
    {
        QDir().mkpath(install + QStringLiteral("/tqcn"));
        if (timed(m_tar, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), install}) < 0)
            return false;
        QFile core(install + QStringLiteral("/lib/TQCore.jar"));
        if (core.exists())
            core.resize(core.size() / 2);
        syncAll();
        return true;
    }

    bool install(const QString& archive, const QString& tag, bool withRestore,
                 QMap<QString, QList<double>>* times)
    {
        const QString install = m_dir + QStringLiteral("/install");
        const QString work = install + QStringLiteral("/tqcn/");
        if (!prepare(archive, install))
            return false;
        const double ms =
            timed(m_extractor,
                  {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), archive, install + u'/'},
                  work);
        syncAll();
        const double emptied = timed(m_extractor, {QStringLiteral("empty-trash"), work});
        if (ms < 0 || emptied < 0)
            return false;
        (*times)[QStringLiteral("install-") + tag] << ms;
        (*times)[QStringLiteral("trash-empty-") + tag] << emptied;
        if (withRestore) {
            syncAll();
            const double restored = timed(m_extractor, {QStringLiteral("restore"), install + u'/'}, work);
            syncAll();
            const double restoreEmptied = timed(m_extractor, {QStringLiteral("empty-trash"), work});
            if (restored < 0 || restoreEmptied < 0)
                return false;
            (*times)[QStringLiteral("restore-") + tag] << restored;
            (*times)[QStringLiteral("trash-empty-restore-") + tag] << restoreEmptied;
        }
        QDir(install).removeRecursively();
        return true;
    }

    bool bsdtar(const QString& archive, bool flush, QList<double>* times)
    {
        const QString folder = m_dir + QStringLiteral("/bsdtar");
        QDir().mkpath(folder);
        syncAll();
        QElapsedTimer timer;
        timer.start();
        if (timed(m_tar, {QStringLiteral("-xf"), archive, QStringLiteral("-C"), folder}) < 0)
            return false;
        if (flush && timed(QStringLiteral("sync"), {QStringLiteral("-f"), folder}) < 0)
            return false;
        *times << timer.nsecsElapsed() / 1e6;
        QDir(folder).removeRecursively();
        return true;
    }

    QString m_tar;
    QString m_extractor;
    QString m_dir;
    QMap<QString, double> m_medians;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const Options o = options(app.arguments());
    if (!o.packageOnly.isEmpty())
        return o.packageOnly.size() == 1 && makePackage(o.packageOnly[0].toLatin1(), o.packageFile) ? 0 : 1;
    const QString tar = QStringLiteral(TQCN_BSDTAR_PATH);
    if (tar.isEmpty() || !QFileInfo(tar).isExecutable()) {
        std::fprintf(stderr, "bsdtar not found (Debian package libarchive-tools)\n");
        return 1;
    }
    // Beside the build, on the disk the installation would be on, not in a memory file system.
    QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/install-bench-XXXXXX"));
    if (!dir.isValid())
        return 1;
    std::printf("medians of %d runs, rotated order; the machine may be shared, so the figures are noisy\n",
                o.runs);
    Bench bench(tar, QStringLiteral(TQCN_EXTRACT_PATH), dir.path());
    QList<char> packages = {'a', 'b'};
    if (!o.quick)
        packages << 'c';
    for (const char which : packages) {
        if (!bench.package(which, o.runs))
            return 1;
    }
    bench.ratio(QStringLiteral("install-a"), QStringLiteral("bsdtar-syncfs-a"), 1.05);
    bench.ratio(QStringLiteral("install-a"), QStringLiteral("bsdtar-a"), 1.3);
    bench.ratio(QStringLiteral("install-b"), QStringLiteral("bsdtar-syncfs-b"), 1.05);
    bench.ratio(QStringLiteral("install-c"), QStringLiteral("bsdtar-syncfs-c"), 0); // no goal set
    bench.ratio(QStringLiteral("restore-a"), QStringLiteral("install-a"), 1.2);
    return 0;
}
