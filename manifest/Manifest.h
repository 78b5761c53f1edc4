#pragma once

#include <QString>

// The update manifest's values, empty until the manifest has been read, then fixed for the run.
struct ManifestRecord
{
    QString gg;          // announcement
    QString tq_cn_ver;   // latest localization version
    QString tq_cn_build; // latest localization build
    QString tq_cn_md5_1; // digest of the localization package
    QString tq_cn_md5_2; // digest of lib/TQCore.jar once the localization is installed
    QString cx_ver;      // latest updater version
    QString cx_dl;       // download address of the latest updater
    QString mcbbs_dl;    // manual download pages
    QString jdm_dl;
    QString sdm_dl;
    QString stcn_dl;
};

namespace Manifest {

// Reads the eleven keys of section "terraquill", one at a time in the manifest's order.
ManifestRecord read(const QString& file);

// A version with its build: version "(" build ")".
QString versionText(const QString& version, const QString& build);

} // namespace Manifest
