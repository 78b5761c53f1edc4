/*
 * Makes reproducible test files, hashes files, and reduces measurements to figures. The hash that
 * writePseudoRandom returns can be compared with sha256Of on a copy, which shows whether the bytes
 * survived.
 */
#include "bench/BenchFiles.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>

#include <sys/resource.h>

namespace BenchFiles {

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !digest.addData(&file))
        return {};
    return digest.result();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    // The list must not be empty. Five runs give index 2, and so do four.
    return values[values.size() / 2];
}

std::optional<QByteArray> writePseudoRandom(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return std::nullopt;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // The start value must not be zero, because the shifts and XORs would then yield zero forever.
    quint64 state = 0x9E3779B97F4A7C15ull;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += chunk.size()) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (qsizetype i = 0; i < chunk.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        // Cuts the last block to size: for 1,500,000 bytes the blocks are 1,048,576 and 451,424
        // long.
        const qint64 length = std::min<qint64>(chunk.size(), size - written);
        if (file.write(chunk.constData(), length) != length)
            return std::nullopt;
        digest.addData(QByteArrayView(chunk.constData(), length));
    }
    return digest.result();
}

double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // ru_maxrss is in KiB on Linux
}

} // namespace BenchFiles
