/*
 * Runs one HTTP range request at a time and hands its body to the caller's sink as offsets and
 * bytes. get() resets the per-request state and connects the reply; onMetaData judges the head,
 * onReadyRead passes on the body, and onFinished checks that nothing was cut short. Each reported
 * ending goes through end(), directly or by way of fail(), and that clears m_reply. A null m_reply
 * therefore means the request is over, and the handlers test it again after calls that may have
 * ended it.
 */
#include "platform/RangeFetcher.h"

#include "platform/ByteRanges.h"
#include "platform/UserAgent.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

constexpr int kMaxRedirects = 10;

QByteArray lastHeaderValue(const QNetworkReply& reply, const QByteArray& name)
{
    // Repeated headers arrive joined by commas, so the last piece belongs to the last one: "a, b"
    // gives "b".
    return reply.hasRawHeader(name) ? reply.rawHeader(name).split(',').last().trimmed() : QByteArray();
}

// Errors that the same request would most likely meet again. onFinished asks this only when no
// HTTP status arrived, and reports them as not transient.
bool isLasting(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return true;
    default:
        return false;
    }
}

} // namespace

RangeFetcher::RangeFetcher(QUrl url, int stallTimeoutMs, QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_stallTimeoutMs(stallTimeoutMs),
      m_network(std::make_unique<QNetworkAccessManager>())
{}

RangeFetcher::~RangeFetcher()
{
    // Disconnected first, because abort() emits finished at once and would call onFinished on an
    // object being destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

bool RangeFetcher::isRunning() const
{
    return m_reply != nullptr;
}

void RangeFetcher::get(const QByteArray& rangeHeader, const QByteArray& ifRange, Sink sink, Done done)
{
    // No request may be running here: the callbacks, the state and m_reply are overwritten without
    // a check.
    m_sink = std::move(sink);
    m_done = std::move(done);
    m_answer = Answer();
    m_multipart.reset();
    m_headRead = false;
    m_stopped = false;
    m_cancelled = false;
    m_stalled = false;
    ++m_requests;

    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    // The ranges count bytes of the file as it lies on the server, not of an encoded form.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent::text());
    request.setRawHeader("Range", rangeHeader);
    if (!ifRange.isEmpty())
        request.setRawHeader("If-Range", ifRange);

    m_reply = m_network->get(request);
    // Bounds what Qt holds in memory; the transfer waits when onReadyRead has not yet emptied the
    // buffer.
    m_reply->setReadBufferSize(256 * 1024);
    m_stallTimer = std::make_unique<QTimer>();
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(m_stallTimeoutMs);
    // The timer is restarted by redirects, heads and data, so it measures silence and not the
    // length of the whole download.
    connect(m_stallTimer.get(), &QTimer::timeout, this, [this] {
        m_stalled = true;
        fail(Answer::Kind::Failed, QStringLiteral("长时间没有收到数据"), true);
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &RangeFetcher::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &RangeFetcher::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &RangeFetcher::onFinished);
    connect(m_reply, &QNetworkReply::redirected, m_stallTimer.get(), qOverload<>(&QTimer::start));
    m_stallTimer->start();
}

void RangeFetcher::abort()
{
    if (!m_reply)
        return;
    // Set before fail(), which copies it into the answer.
    m_cancelled = true;
    fail(Answer::Kind::Failed, QStringLiteral("已取消"), false);
}

// Decides once the final head is in: ranges to take apart, or an answer not to read.
void RangeFetcher::onMetaData()
{
    if (!m_reply)
        return;
    m_stallTimer->start();
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Called from three places but acts once. Status 0 means no head yet, and a 3xx head belongs
    // to a redirect, not to the file.
    if (m_headRead || m_stopped || status == 0 || (status >= 300 && status < 400))
        return;
    m_headRead = true;
    m_answer.status = status;
    m_answer.validator = m_reply->hasRawHeader("ETag") ? m_reply->rawHeader("ETag").trimmed()
                                                       : m_reply->rawHeader("Last-Modified").trimmed();
    if (status == 200) {
        // Whole-file answers are not read here: the caller fetches the file in the ordinary way.
        m_answer.kind = Answer::Kind::WholeFile;
        // abort() emits finished inside this call, so onFinished must already find the kind and
        // m_stopped set; it then ends the request as WholeFile.
        m_stopped = true;
        m_reply->abort();
        return;
    }
    if (status != 206)
        return; // an error status: its page is not read, onFinished reports it
    const QByteArray boundary = ByteRanges::multipartBoundary(lastHeaderValue(*m_reply, "Content-Type"));
    if (!boundary.isEmpty()) {
        m_multipart = std::make_unique<ByteRanges::MultipartReader>(
            boundary, [this](qint64 offset, const QByteArray& bytes) { return m_sink(offset, bytes); });
        return;
    }
    const std::optional<ByteRanges::ContentRange> range =
        ByteRanges::parseContentRange(lastHeaderValue(*m_reply, "Content-Range"));
    if (!range) {
        fail(Answer::Kind::Failed,
             QStringLiteral("206 应答的 Content-Range “%1”与请求不符")
                 .arg(QString::fromLatin1(lastHeaderValue(*m_reply, "Content-Range"))),
             false);
        return;
    }
    m_answer.total = range->total;
    m_nextOffset = range->first;
    // The last position in Content-Range is inclusive, m_end is one past it: "bytes 100-199/1000"
    // gives m_nextOffset 100 and m_end 200.
    m_end = range->last + 1;
}

void RangeFetcher::onReadyRead()
{
    if (!m_reply)
        return;
    m_stallTimer->start();
    // The head must be judged before any byte is passed on; that may end the request, hence the
    // second test of m_reply.
    if (!m_headRead)
        onMetaData();
    if (!m_reply)
        return;
    const QByteArray data = m_reply->readAll();
    // Counts the bytes of error pages too. They are read and dropped, since the bounded buffer
    // would otherwise hold up the end of the reply.
    m_answer.bodyBytes += data.size();
    if (m_stopped || m_answer.status != 206)
        return;
    if (m_multipart) {
        if (!m_multipart->feed(data))
            fail(Answer::Kind::Failed,
                 QStringLiteral("多段应答：") + QString::fromLatin1(m_multipart->error()), false);
        return;
    }
    // With m_nextOffset 190 and m_end 200, a chunk of 11 bytes is refused whole, and the sink sees
    // none of it.
    if (m_nextOffset + data.size() > m_end) {
        fail(Answer::Kind::Failed, QStringLiteral("收到的字节比 Content-Range 所说的多"), false);
        return;
    }
    if (!m_sink(m_nextOffset, data)) {
        fail(Answer::Kind::Failed, QStringLiteral("无法保存收到的数据"), false);
        return;
    }
    m_nextOffset += data.size();
}

void RangeFetcher::onFinished()
{
    if (!m_reply)
        return;
    // Takes what is still buffered, so that the completeness checks below count it.
    if (m_reply->bytesAvailable() > 0)
        onReadyRead();
    if (!m_headRead)
        onMetaData();
    if (!m_reply)
        return; // ended while reading the rest
    if (m_answer.kind == Answer::Kind::WholeFile)
        return end(m_answer);
    const int status = m_answer.status;
    const QNetworkReply::NetworkError error = m_reply->error();
    if (status == 0)
        return fail(Answer::Kind::Failed, m_reply->errorString(), !isLasting(error));
    if (status != 206) {
        // 408, 429 and 5xx may pass with time; a 404, say, is not transient. fail() fills in only
        // an empty error, so the text set here stays.
        const bool transient = status == 408 || status == 429 || (status >= 500 && status < 600);
        m_answer.error = QStringLiteral("服务器返回错误 %1，请稍后再试。").arg(status);
        return fail(Answer::Kind::Failed, QStringLiteral("状态 %1").arg(status), transient);
    }
    // A single range got its total from the head; for a multipart answer it comes from the reader.
    if (m_multipart) {
        m_answer.total = m_multipart->total();
        if (!m_multipart->finished())
            return fail(Answer::Kind::Failed, QStringLiteral("多段应答提前结束：") + m_reply->errorString(),
                        true);
    } else if (m_nextOffset != m_end || error != QNetworkReply::NoError) {
        return fail(Answer::Kind::Failed, QStringLiteral("分段提前结束：") + m_reply->errorString(), true);
    }
    m_answer.kind = Answer::Kind::Ranges;
    end(m_answer);
}

void RangeFetcher::fail(Answer::Kind kind, const QString& detail, bool transient)
{
    if (!m_reply)
        return;
    // Starts from what was gathered so far, so a failure still carries the status, validator and
    // byte count.
    Answer answer = m_answer;
    answer.kind = kind;
    answer.detail = detail;
    answer.transient = transient;
    answer.cancelled = m_cancelled;
    if (answer.error.isEmpty())
        answer.error = m_stalled ? QStringLiteral("服务器长时间无响应，下载已超时，请检查网络连接后再试。")
                       : transient ? QStringLiteral("连接中途断开，下载不完整，请稍后再试。")
                                   : QStringLiteral("服务器的应答不符合要求，无法只下载有变化的部分。");
    m_stopped = true;
    end(answer);
}

void RangeFetcher::end(Answer answer)
{
    QNetworkReply* reply = m_reply;
    // Cleared before abort() below, so that handlers find the request already over.
    m_reply = nullptr;
    // end() may run inside the stall timer's own timeout.
    if (m_stallTimer) {
        m_stallTimer->stop();
        m_stallTimer.release()->deleteLater();
    }
    if (reply) {
        reply->disconnect(this);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
    // Moved out, so it can be handed over only once. The queued call belongs to this object: if
    // that is destroyed before the event loop gets there, done is not called.
    Done done = std::move(m_done);
    m_done = nullptr;
    // After this request's objects are gone, so that done may start the next request.
    QMetaObject::invokeMethod(
        this, [done, answer] { done(answer); }, Qt::QueuedConnection);
}
