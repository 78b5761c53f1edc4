#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

// Where the manifest and the localization packages come from.
namespace UpdateServer {

// The program's update server. Served over https so that nobody on the way can swap a package
// together with the digests that are meant to vouch for it.
QUrl defaultBase();

// The base URL in force: TQCN_UPDATE_URL when it holds an http(s) URL, else defaultBase().
// Any other value is ignored with a warning on standard error.
QUrl base();

// Reads an override value; an empty QUrl when it is not an absolute http(s) URL with a host.
QUrl parseOverride(const QString& value);

// The date and time under the user's regional settings: short date, one blank, long time.
QString localTimestamp(const QDateTime& when, const class QLocale& locale);

// base + "/tq.ini?" + the timestamp, percent-encoded where a URL needs it, so two requests
// in different seconds never share a query (and no cache can answer for the server).
QUrl manifestUrl(const QUrl& base, const QString& timestamp);

// A manifest fetch gives up after this long in all (besides the downloads' stall limit), and an
// answer larger than this is no manifest: the fetch fails without reading on.
constexpr int manifestTimeLimitMs = 30000;
constexpr qint64 manifestMaxBytes = 64 * 1024;

// base + "/Download/" + version + "/" + build + ".zip"
QUrl packageUrl(const QUrl& base, const QString& version, const QString& build);

} // namespace UpdateServer
