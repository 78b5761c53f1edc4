#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Test data for the benchmarks.
namespace BenchFiles {

// Writes size pseudo-random bytes (xorshift64, the same for the same size) so that nothing along
// the way can take a shortcut on them. Returns the SHA-256 of what was written, or nothing when
// the file could not be written.
std::optional<QByteArray> writePseudoRandom(const QString& path, qint64 size);

// This process's peak resident size so far, in megabytes.
double peakMegabytes();

} // namespace BenchFiles
