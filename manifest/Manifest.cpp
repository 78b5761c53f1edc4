/*
 * Fills a ManifestRecord by asking profile_value() for one key after another, so the file is read
 * anew for each field, and joins a version with its build.
 */
#include "manifest/Manifest.h"

#include "manifest/IniReader.h"

namespace Manifest {

ManifestRecord read(const QString& file)
{
    const QString section = QStringLiteral("terraquill");
    // A missing file or key only leaves its field empty; the read itself never fails.
    const auto value = [&](const char* key) {
        return profile_value(section, QString::fromLatin1(key), file);
    };
    ManifestRecord record;
    record.gg = value("gg");
    record.tq_cn_ver = value("tq_cn_ver");
    record.tq_cn_build = value("tq_cn_build");
    record.tq_cn_md5_1 = value("tq_cn_md5_1");
    record.tq_cn_md5_2 = value("tq_cn_md5_2");
    record.cx_ver = value("cx_ver");
    record.cx_dl = value("cx_dl");
    record.mcbbs_dl = value("mcbbs_dl");
    // A C++ name cannot start with a digit, so here and in the next line the field's name differs
    // from its key.
    record.jdm_dl = value("9dm_dl");
    record.sdm_dl = value("3dm_dl");
    record.stcn_dl = value("stcn_dl");
    return record;
}

QString versionText(const QString& version, const QString& build)
{
    return version + u'(' + build + u')';
}

} // namespace Manifest
