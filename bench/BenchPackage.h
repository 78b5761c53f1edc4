#pragma once

#include <QString>

// The package that the extraction and installation benchmarks share: one 50 MB member (the core
// library) and 2,000 small files in 40 folders, deflated, text-like content.
namespace BenchPackage {

constexpr qsizetype bigMemberBytes = 50 * 1000 * 1000;
constexpr int smallMembers = 2000;

// Writes the zip; prints why and returns false when it cannot.
bool write(const QString& zipFile);

} // namespace BenchPackage
