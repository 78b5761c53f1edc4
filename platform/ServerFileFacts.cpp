#include "platform/ServerFileFacts.h"

#include "platform/Downloader.h"
#include "platform/UserAgent.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <optional>

namespace {

// As many as a download follows, so that an address the download reaches is probed as well.
constexpr int kMaxRedirects = 10;

int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// -1 when the server did not send one that can be read.
qint64 contentLength(const QNetworkReply& reply)
{
    bool ok = false;
    const qint64 length = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// The whole file's size from "bytes 0-0/N" or "bytes */N"; -1 for "/*" or another form.
std::optional<qint64> totalOfContentRange(const QByteArray& value)
{
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(?:\\d+-\\d+|\\*)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    if (match.captured(1) == u"*")
        return -1;
    bool ok = false;
    const qint64 total = match.captured(1).toLongLong(&ok);
    return ok ? total : -1;
}

ServerFileFacts factsOf(const QNetworkReply& reply)
{
    ServerFileFacts facts;
    facts.outcome = ServerFileFacts::Outcome::Ok;
    facts.httpStatus = statusOf(reply);
    facts.etag = reply.rawHeader("ETag").trimmed();
    facts.lastModified = reply.rawHeader("Last-Modified").trimmed();
    return facts;
}

ServerFileFacts failed(ServerFileFacts::Outcome outcome, int status, QString detail)
{
    ServerFileFacts facts;
    facts.outcome = outcome;
    facts.httpStatus = status;
    facts.detail = std::move(detail);
    return facts;
}

} // namespace

QString ServerFileFacts::logText() const
{
    QString text;
    switch (outcome) {
    case Outcome::Ok:
        text = QStringLiteral("状态 %1").arg(httpStatus);
        break;
    case Outcome::Unreachable:
        text = QStringLiteral("无法连接");
        break;
    case Outcome::ErrorStatus:
        text = QStringLiteral("出错，状态 %1").arg(httpStatus);
        break;
    }
    if (outcome == Outcome::Ok) {
        text += QStringLiteral("，ETag %1，Last-Modified %2，大小 %3")
                    .arg(etag.isEmpty() ? QStringLiteral("无") : QString::fromLatin1(etag),
                         lastModified.isEmpty() ? QStringLiteral("无") : QString::fromLatin1(lastModified),
                         size < 0 ? QStringLiteral("未知") : QString::number(size));
        if (rangedGet)
            text += QStringLiteral("（服务器不接受 HEAD，由首字节请求得知）");
    }
    if (!detail.isEmpty())
        text += QStringLiteral("：") + detail;
    return text;
}

ServerFileProbe::ServerFileProbe(QUrl url, int timeoutMs, QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_timeoutMs(timeoutMs)
{}

ServerFileProbe::~ServerFileProbe()
{
    dropReply();
}

void ServerFileProbe::start()
{
    if (m_running)
        return;
    m_running = true;
    m_redirects = 0;
    if (!m_url.isValid() || (m_url.scheme() != u"http" && m_url.scheme() != u"https") ||
        m_url.host().isEmpty()) {
        // Still later, as promised: a caller connects after start() as often as before it.
        QTimer::singleShot(0, this, [this] {
            finish(failed(ServerFileFacts::Outcome::Unreachable, 0,
                          QStringLiteral("地址无效：") + m_url.toDisplayString()));
        });
        return;
    }
    useSystemProxySettings();
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        connect(m_timer.get(), &QTimer::timeout, this, &ServerFileProbe::onTimeout);
    }
    m_timer->start(m_timeoutMs);
    send(Method::Head, m_url);
}

bool ServerFileProbe::isRunning() const
{
    return m_running;
}

void ServerFileProbe::send(Method method, const QUrl& url)
{
    m_method = method;
    QNetworkRequest request(url);
    // Followed here, one answer at a time, so that each answer's headers are its own and the
    // method stays HEAD across a redirect.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    // A compressed answer would carry another size and, on some servers, another ETag than the
    // file the download gets.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent::text());
    if (method == Method::FirstByte)
        request.setRawHeader("Range", "bytes=0-0");
    m_reply = method == Method::Head ? m_network->head(request) : m_network->get(request);
    // Bounds what arrives of a whole file before its head has been read.
    m_reply->setReadBufferSize(16 * 1024);
    QNetworkReply* const reply = m_reply;
    // A server that ignores the range is sending the whole file: its head is all that is wanted.
    // Every other answer is small and is read to its end, so that the connection ends cleanly.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (m_method == Method::FirstByte && statusOf(*reply) == 200)
            onAnswer(reply);
    });
    connect(reply, &QNetworkReply::readyRead, this, [reply] { reply->skip(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

void ServerFileProbe::onAnswer(QNetworkReply* reply)
{
    if (reply != m_reply)
        return;
    const int status = statusOf(*reply);
    const QUrl url = reply->url();
    ServerFileFacts facts = factsOf(*reply);
    const qint64 length = contentLength(*reply);
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    const QByteArray location = reply->rawHeader("Location").trimmed();
    // Nothing more of this answer is wanted, least of all a body.
    dropReply();

    if (isRedirect(status)) {
        const QUrl target = url.resolved(QUrl::fromEncoded(location));
        if (location.isEmpty() || !target.isValid())
            return finish(failed(ServerFileFacts::Outcome::ErrorStatus, status,
                                 QStringLiteral("重定向没有给出可用的地址")));
        if (target.scheme() != u"https" && (url.scheme() == u"https" || target.scheme() != u"http"))
            return finish(failed(ServerFileFacts::Outcome::ErrorStatus, status,
                                 QStringLiteral("不跟随重定向到 ") + target.toDisplayString()));
        if (++m_redirects > kMaxRedirects)
            return finish(
                failed(ServerFileFacts::Outcome::ErrorStatus, status, QStringLiteral("重定向次数过多")));
        return send(m_method, target);
    }

    if (m_method == Method::Head) {
        if (status == 405 || status == 501)
            return send(Method::FirstByte, url);
        if (status < 200 || status >= 300)
            return finish(failed(ServerFileFacts::Outcome::ErrorStatus, status, {}));
        facts.size = length;
        return finish(facts);
    }

    facts.rangedGet = true;
    if (status == 206 || status == 416) {
        // 416 is the answer for a file of zero bytes, which has no first byte.
        const std::optional<qint64> total = totalOfContentRange(contentRange);
        if (status == 416 && !total)
            return finish(
                failed(ServerFileFacts::Outcome::ErrorStatus, status, QStringLiteral("首字节请求被拒绝")));
        facts.size = total.value_or(-1);
        return finish(facts);
    }
    if (status >= 200 && status < 300) {
        // The range was ignored: the whole file was on its way, and its length is the size.
        facts.size = status == 200 ? length : -1;
        return finish(facts);
    }
    facts = failed(ServerFileFacts::Outcome::ErrorStatus, status, {});
    facts.rangedGet = true;
    finish(facts);
}

void ServerFileProbe::onReplyFinished(QNetworkReply* reply)
{
    if (reply != m_reply)
        return;
    if (statusOf(*reply) != 0)
        return onAnswer(reply);
    const QString error = reply->errorString();
    dropReply();
    ServerFileFacts facts = failed(ServerFileFacts::Outcome::Unreachable, 0, error);
    facts.rangedGet = m_method == Method::FirstByte;
    finish(facts);
}

void ServerFileProbe::onTimeout()
{
    if (!m_running)
        return;
    dropReply();
    ServerFileFacts facts = failed(ServerFileFacts::Outcome::Unreachable, 0,
                                   QStringLiteral("%1 毫秒内没有回应").arg(m_timeoutMs));
    facts.timedOut = true;
    facts.rangedGet = m_method == Method::FirstByte;
    finish(facts);
}

void ServerFileProbe::finish(ServerFileFacts facts)
{
    if (!m_running)
        return;
    m_running = false;
    if (m_timer)
        m_timer->stop();
    dropReply();
    Q_EMIT finished(facts);
}

void ServerFileProbe::dropReply()
{
    QNetworkReply* const reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->disconnect(this);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}
