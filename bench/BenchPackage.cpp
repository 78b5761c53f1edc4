/*
 * Fills a zip with one large member and many small ones from fixed seeds, and writes it out.
 */
#include "bench/BenchPackage.h"

#include "tests/support/ZipMaker.h"

#include <cstdio>

namespace BenchPackage {

bool write(const QString& zipFile)
{
    ZipMaker maker;
    maker.addFile(QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(bigMemberBytes, 11));
    for (int i = 0; i < smallMembers; ++i) {
        // Sizes stay between 1000 and 7999 bytes: file 200 goes into folder 0 with 1000 + 7400 %
        // 7000 = 1400.
        maker.addFile(QStringLiteral("assets/%1/file%2.lang").arg(i % 40).arg(i),
                      ZipMaker::textLikeBytes(1000 + (i * 37) % 7000, i));
    }
    QString error;
    if (!maker.write(zipFile, &error)) {
        std::fprintf(stderr, "cannot make the archive: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

} // namespace BenchPackage
