#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Test data for the benchmarks.
namespace BenchFiles {

// Writes size pseudo-random bytes (xorshift64, the same for the same size) so that nothing along
// the way can take a shortcut on them. Returns the SHA-256 of what was written, or nothing when
// the file could not be written.
std::optional<QByteArray> writePseudoRandom(const QString& path, qint64 size);

// The SHA-256 of a file, read in blocks so that checking a copy does not load it into memory; empty
// when it cannot be read.
QByteArray sha256Of(const QString& path);

// The middle value of a benchmark's runs (the upper one of the two middle values for an even count).
double median(QList<double> values);

// This process's peak resident size so far, in megabytes.
double peakMegabytes();

} // namespace BenchFiles
