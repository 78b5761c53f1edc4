/*
 * Builds the manifest's and the packages' addresses on top of one base URL. base() takes it from
 * the environment or falls back to the default; manifestUrl() and packageUrl() get it as an
 * argument, strip its trailing slashes and append their own encoded parts.
 */
#include "manifest/UpdateServer.h"

#include <QLocale>
#include <QTextStream>

namespace UpdateServer {
namespace {

QString withoutTrailingSlash(const QUrl& base)
{
    QString text = base.toString(QUrl::FullyEncoded);
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

} // namespace

QUrl defaultBase()
{
    return QUrl(QStringLiteral("https://update.tqcn-project.org"));
}

QUrl parseOverride(const QString& value)
{
    const QUrl url(value.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != u"http" && url.scheme() != u"https"))
        return {};
    return url;
}

QUrl base()
{
    const QString value = qEnvironmentVariable("TQCN_UPDATE_URL");
    if (value.isEmpty())
        return defaultBase();
    const QUrl url = parseOverride(value);
    // A value of blanks alone is not empty above, so it ends here with the warning.
    if (url.isEmpty()) {
        QTextStream(stderr) << "tqcn-updater: TQCN_UPDATE_URL=\"" << value
                            << "\" is not an http(s) URL and is ignored\n";
        return defaultBase();
    }
    return url;
}

QString localTimestamp(const QDateTime& when, const QLocale& locale)
{
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(when.time(), QLocale::LongFormat);
}

QUrl manifestUrl(const QUrl& base, const QString& timestamp)
{
    // '/' and ':' may stand in a query as they are; blanks and everything else are encoded.
    const QByteArray query = QUrl::toPercentEncoding(timestamp, "/:");
    return QUrl(withoutTrailingSlash(base) + QStringLiteral("/tq.ini?") + QString::fromLatin1(query),
                QUrl::StrictMode);
}

QUrl packageUrl(const QUrl& base, const QString& version, const QString& build)
{
    // Each part is encoded by itself: a "/" inside a version becomes %2F and adds no path level.
    const QString path = QString::fromLatin1(QUrl::toPercentEncoding(version)) + u'/' +
                         QString::fromLatin1(QUrl::toPercentEncoding(build)) + QStringLiteral(".zip");
    return QUrl(withoutTrailingSlash(base) + QStringLiteral("/Download/") + path, QUrl::StrictMode);
}

} // namespace UpdateServer
