// Mutation fuzzing of the real tqcn-extract program: seed zips made with ZipMaker are damaged at
// random, extracted into fresh folders, and what the program did is checked against the archive.
// Not a test: tools/fuzz-extract.sh builds it with the sanitizers and runs it for a given time.
//
//     fuzz-extract <tqcn-extract> <seconds> <work folder> [<random seed>]
//
// A case is a finding when the program crashes, hangs, reports a sanitizer error, exits with
// anything but 0 or 1, writes beside its destination, leaves a temporary file or a link, or exits 0
// while some file it wrote matches no member the archive's headers record. Findings are kept in
// <work folder>/findings/.
#include "tests/support/ZipMaker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>

#include <cstdio>

namespace {

QList<QByteArray> makeSeeds(const QString& folder)
{
    QList<QByteArray> seeds;
    const auto add = [&](const ZipMaker& maker) {
        const QString file = folder + QStringLiteral("/seed.zip");
        if (maker.write(file)) {
            QFile in(file);
            if (in.open(QIODevice::ReadOnly))
                seeds << in.readAll();
        }
        QFile::remove(file);
    };
    for (const ZipMaker::Compression compression :
         {ZipMaker::Compression::Deflate, ZipMaker::Compression::Store}) {
        add(ZipMaker(compression)
                .addFolder(QStringLiteral("lib/"))
                .addFile(QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(70'000, 3))
                .addFile(QStringLiteral("lib/fonts/zh.ttf"), "font", 0755)
                .addFile(QStringLiteral("readme.txt"), "read me\n")
                .addFile(QStringLiteral("zero.txt"), QByteArray())
                .addGbkFile(QStringLiteral("汉化/说明.txt"), "gbk")
                .addFile(QStringLiteral("汉化/说明2.txt"), "utf-8"));
        add(ZipMaker(compression)
                .addFile(QStringLiteral("x"), "file x")
                .addFolder(QStringLiteral("x/"))
                .addFile(QStringLiteral("a/b/c/d.txt"), ZipMaker::textLikeBytes(3000, 5)));
    }
    add(ZipMaker().addFile(QStringLiteral("one.txt"), "one").setPassphrase("secret"));
    add(ZipMaker()
            .addSymlink(QStringLiteral("link"), QStringLiteral("/tmp"))
            .addFile(QStringLiteral("link/x"), "x"));

    QList<ZipMaker::RawMember> raw{ZipMaker::rawMember("s/a.txt", "stored a"),
                                   ZipMaker::rawMember("s/", QByteArray()),
                                   ZipMaker::rawMember("s/b.bin", ZipMaker::textLikeBytes(500, 9))};
    seeds << ZipMaker::assemble(raw);
    raw[0].flags |= 0x0008;
    raw[2].flags |= 0x0008;
    seeds << ZipMaker::assemble(raw, false);
    ZipMaker::RawMember big = ZipMaker::rawMember("huge/", QByteArray());
    big.localSize = big.centralSize = quint64(1) << 62;
    seeds << ZipMaker::assemble({ZipMaker::rawMember("huge", "f"), big});
    // Headers that claim more than the data holds.
    ZipMaker::RawMember noBody = ZipMaker::rawMember("nobody.txt", "hello");
    noBody.compressedSize = 0;
    seeds << ZipMaker::assemble(
        {ZipMaker::rawMember("a.txt", "a"), noBody, ZipMaker::rawMember("b.txt", "b")});
    ZipMaker::RawMember disagreeing = ZipMaker::rawMember("sizes.txt", "abc");
    disagreeing.centralSize = 4;
    seeds << ZipMaker::assemble({disagreeing, ZipMaker::rawMember("z.txt", "z")});
    return seeds;
}

// Values that sit on the edges of what headers hold.
constexpr quint32 kInteresting[] = {0,      1,      2,       0x7f,       0x80,       0xff,       0x100,
                                    0x7fff, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

QByteArray mutate(QByteArray zip, QRandomGenerator& random)
{
    const int steps = 1 + random.bounded(6);
    for (int step = 0; step < steps && !zip.isEmpty(); ++step) {
        const qsizetype at = random.bounded(zip.size());
        switch (random.bounded(8)) {
        case 0:
            zip[at] = static_cast<char>(zip[at] ^ (1 << random.bounded(8)));
            break;
        case 1:
            zip[at] = static_cast<char>(random.bounded(256));
            break;
        case 2: { // a header field: 2 or 4 bytes after a signature
            static const char* const signatures[] = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "PK\x07\x08"};
            const char* signature = signatures[random.bounded(4)];
            QList<qsizetype> places;
            for (qsizetype p = zip.indexOf(signature); p >= 0; p = zip.indexOf(signature, p + 4))
                places << p;
            if (places.isEmpty())
                break;
            const qsizetype field = places[random.bounded(places.size())] + 4 + 2 * random.bounded(22);
            const quint32 value = kInteresting[random.bounded(int(std::size(kInteresting)))];
            const int width = random.bounded(2) ? 4 : 2;
            for (int i = 0; i < width && field + i < zip.size(); ++i)
                zip[field + i] = static_cast<char>((value >> (8 * i)) & 0xff);
            break;
        }
        case 3:
            zip.remove(at, 1 + random.bounded(16));
            break;
        case 4:
            zip.insert(at, zip.mid(random.bounded(zip.size()), 1 + random.bounded(64)));
            break;
        case 5:
            zip.truncate(at);
            break;
        case 6: // a name byte: separators, dots and bytes that are not UTF-8
            zip[at] = "/\\.:\x81\xfe\xe8\x00"[random.bounded(8)];
            break;
        default:
            zip[at] = static_cast<char>(zip[at] + 1 - random.bounded(3));
            break;
        }
    }
    return zip;
}

// Every (checksum, size) pair that a local header, data descriptor or central directory entry
// records; a size field of 0 or 0xffffffff (zip64, or sizes only at the end) matches any size.
QList<QPair<quint32, quint32>> recordedMembers(const QByteArray& zip)
{
    const auto read32 = [&zip](qsizetype at) {
        quint32 v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<quint8>(zip[at + i]);
        return v;
    };
    QList<QPair<quint32, quint32>> records;
    const struct
    {
        const char* signature;
        int crc;
        int size;
    } kinds[] = {{"PK\x03\x04", 14, 22}, {"PK\x01\x02", 16, 24}, {"PK\x07\x08", 4, 12}};
    for (const auto& kind : kinds) {
        for (qsizetype p = zip.indexOf(kind.signature); p >= 0; p = zip.indexOf(kind.signature, p + 4)) {
            if (p + kind.size + 4 <= zip.size())
                records << qMakePair(read32(p + kind.crc), read32(p + kind.size));
        }
    }
    return records;
}

QString check(const QByteArray& zip, const QString& root, const QString& destination, int exitCode)
{
    const QStringList beside = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (beside != QStringList({"case.zip", "dest"}))
        return QStringLiteral("wrote beside the destination: ") + beside.join(u' ');
    const QList<QPair<quint32, quint32>> records = recordedMembers(zip);
    QDirIterator it(destination, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isSymLink())
            return QStringLiteral("made a link: ") + info.filePath();
        if (info.fileName().startsWith(QLatin1String(".tqcn-extract-")))
            return QStringLiteral("left a temporary file: ") + info.filePath();
        if (exitCode != 0 || info.isDir())
            continue;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("wrote an unreadable file: ") + info.filePath();
        const QByteArray content = file.readAll();
        const quint32 crc = ZipMaker::crc32(content);
        const auto size = static_cast<quint32>(content.size());
        bool matched = false;
        for (const auto& [recordedCrc, recordedSize] : records) {
            if (recordedCrc == crc &&
                (recordedSize == size || recordedSize == 0 || recordedSize == 0xffffffff))
                matched = true;
        }
        if (!matched)
            return QStringLiteral("exit 0, but %1 (%2 bytes) matches no member")
                .arg(info.filePath())
                .arg(size);
    }
    return {};
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: fuzz-extract <tqcn-extract> <seconds> <work folder> [<random seed>]\n");
        return 2;
    }
    const QString extractor = QFileInfo(args[1]).absoluteFilePath();
    const qint64 seconds = args[2].toLongLong();
    const QString work = QDir(args[3]).absolutePath();
    const quint32 seed =
        args.size() > 4 ? args[4].toUInt() : static_cast<quint32>(QDateTime::currentSecsSinceEpoch());
    QDir().mkpath(work + QStringLiteral("/findings"));
    QRandomGenerator random(seed);
    const QList<QByteArray> seeds = makeSeeds(work);
    std::printf("seed %u, %lld seed archives, %lld s\n", seed, static_cast<long long>(seeds.size()),
                static_cast<long long>(seconds));

    QElapsedTimer clock;
    clock.start();
    qint64 runs = 0;
    int findings = 0;
    QSet<QString> kinds;
    const QString root = work + QStringLiteral("/case");
    while (clock.elapsed() < seconds * 1000) {
        QDir(root).removeRecursively();
        QDir().mkpath(root + QStringLiteral("/dest"));
        const QByteArray zip = mutate(seeds[random.bounded(seeds.size())], random);
        ZipMaker::writeBytes(root + QStringLiteral("/case.zip"), zip);

        QProcess process;
        process.setWorkingDirectory(root);
        process.start(extractor, {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"),
                                  root + QStringLiteral("/case.zip"), root + QStringLiteral("/dest")});
        QString problem;
        if (!process.waitForStarted()) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(extractor));
            return 2;
        }
        if (!process.waitForFinished(60'000)) {
            process.kill();
            process.waitForFinished();
            problem = QStringLiteral("hang");
        }
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        ++runs;
        if (problem.isEmpty() && process.exitStatus() != QProcess::NormalExit)
            problem = QStringLiteral("crash");
        if (problem.isEmpty() &&
            (errors.contains(QLatin1String("Sanitizer")) || errors.contains(QLatin1String("runtime error"))))
            problem = QStringLiteral("sanitizer report");
        if (problem.isEmpty() && process.exitCode() != 0 && process.exitCode() != 1)
            problem = QStringLiteral("exit code %1").arg(process.exitCode());
        if (problem.isEmpty())
            problem = check(zip, root, root + QStringLiteral("/dest"), process.exitCode());
        if (!problem.isEmpty()) {
            ++findings;
            kinds.insert(problem.section(u':', 0, 0));
            const QString kept = work + QStringLiteral("/findings/%1").arg(runs);
            ZipMaker::writeBytes(kept + QStringLiteral(".zip"), zip);
            QFile note(kept + QStringLiteral(".txt"));
            if (note.open(QIODevice::WriteOnly))
                note.write((problem + u'\n' + errors).toUtf8());
            std::printf("run %lld: %s\n", static_cast<long long>(runs), qPrintable(problem));
        }
        if (runs % 1000 == 0)
            std::printf("%lld runs, %d findings, %lld s\n", static_cast<long long>(runs), findings,
                        static_cast<long long>(clock.elapsed() / 1000));
        std::fflush(stdout);
    }
    QDir(root).removeRecursively();
    std::printf("done: %lld runs in %lld s, %d findings%s%s\n", static_cast<long long>(runs),
                static_cast<long long>(clock.elapsed() / 1000), findings, kinds.isEmpty() ? "" : ": ",
                qPrintable(QStringList(kinds.values()).join(QStringLiteral("; "))));
    return findings == 0 ? 0 : 1;
}
