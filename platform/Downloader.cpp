#include "platform/Downloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <optional>

namespace {

constexpr int kMaxRedirects = 10;
// Only update at most ten times a second so that a fast download does not flood the UI thread.
constexpr qint64 kProgressIntervalMs = 100;
// By default a reply keeps, without limit, whatever the network delivers faster than this
// thread writes it: on a fast link most of a 200 MB package piled up in memory, and the large
// blocks cost fresh pages each time. With a bounded buffer Qt stops reading from the socket
// until this thread has caught up, and TCP slows the sender. Measured on loopback (bench-download):
// 64-128 KiB lose time to the hand-over between Qt's network thread and this one, 1 MiB and up
// to page faults; 256 KiB was fastest.
constexpr qint64 kReadBufferBytes = 256 * 1024;

QString stalledText()
{
    return QStringLiteral("服务器长时间无响应，下载已超时，请检查网络连接后再试。");
}

QString cancelledText()
{
    return QStringLiteral("下载已取消。");
}

QString cannotWriteText(const QString& target)
{
    return QStringLiteral("无法写入文件“%1”，请确认该文件夹存在、可以写入且磁盘空间足够。")
        .arg(QDir::toNativeSeparators(target));
}

QString networkErrorText(const QNetworkReply& reply)
{
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("无法连接到服务器（连接被拒绝），请检查网络连接或稍后再试。");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("无法连接到服务器：找不到服务器“%1”，请检查网络连接后再试。")
            .arg(reply.url().host());
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("服务器关闭了连接，没有返回数据，请稍后再试。");
    case QNetworkReply::TimeoutError:
        return stalledText();
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("无法建立安全连接：服务器的证书无法验证，下载已停止。");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("服务器把下载地址从 https 转向了不安全的 http，下载已停止。");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("服务器的重定向次数过多，下载已停止。");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return QStringLiteral("无法通过代理服务器连接，请检查代理设置后再试。");
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return QStringLiteral("下载地址“%1”无效。").arg(reply.url().toDisplayString());
    default:
        return QStringLiteral("无法连接到服务器，请检查网络连接后再试。");
    }
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status < 300;
}

int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// -1 when the server did not send a Content-Length. When Qt retries a request after a
// redirect it can keep the redirect's headers and append the final ones ("0, 5000"), so the
// last value is the one that describes this body.
qint64 announcedLength(const QNetworkReply& reply)
{
    if (!reply.hasRawHeader("Content-Length"))
        return -1;
    bool ok = false;
    const qint64 length = reply.rawHeader("Content-Length").split(',').last().trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// "<program>/<version>", from the executable's name and the version the program registered.
QString userAgent()
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? program : program + u'/' + version;
}

DownloadResult failure(QString error, int httpStatus = 0)
{
    DownloadResult result;
    result.error = std::move(error);
    result.httpStatus = httpStatus;
    return result;
}

} // namespace

// Lives on the download thread from run() until finish(), where it releases the network
// objects and the half-written file on that thread and then moves itself back to the
// caller's thread, so that the Downloader can delete it like any of its own objects.
class Downloader::Worker : public QObject
{
public:
    Worker(QUrl url, QString targetPath, int stallTimeoutMs, Downloader* owner)
        : m_url(std::move(url)), m_targetPath(std::move(targetPath)), m_stallTimeoutMs(stallTimeoutMs),
          m_userAgent(userAgent()), m_owner(owner), m_home(owner->thread())
    {}

    void run();
    void cancel();

private:
    enum class Stop
    {
        None,
        Cancelled,
        Stalled,
        WriteFailed
    };

    void onReadyRead();
    void onReplyFinished();
    void onStalled();
    DownloadResult outcome();
    void reportProgress(qint64 received, qint64 total, bool force);
    void finish(const DownloadResult& result);

    const QUrl m_url;
    const QString m_targetPath;
    const int m_stallTimeoutMs;
    const QString m_userAgent;
    Downloader* const m_owner;
    QThread* const m_home;

    std::unique_ptr<QTimer> m_stallTimer;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QSaveFile> m_file;
    QNetworkReply* m_reply = nullptr; // owned by m_network
    Stop m_stop = Stop::None;
    qint64 m_written = 0;
    QElapsedTimer m_sinceProgress;
    qint64 m_reported = -1;
    bool m_done = false;
};

void Downloader::Worker::run()
{
    if (!m_url.isValid() || (m_url.scheme() != u"http" && m_url.scheme() != u"https") ||
        m_url.host().isEmpty())
        return finish(failure(
            QStringLiteral("下载地址“%1”无效，只能下载 http 或 https 地址。").arg(m_url.toDisplayString())));

    const QFileInfo target(m_targetPath);
    if (m_targetPath.isEmpty() || target.isDir())
        return finish(failure(cannotWriteText(m_targetPath)));
    if (!target.absoluteDir().exists())
        return finish(failure(QStringLiteral("无法写入文件“%1”：文件夹“%2”不存在，请检查保存位置后再试。")
                                  .arg(QDir::toNativeSeparators(m_targetPath),
                                       QDir::toNativeSeparators(target.absolutePath()))));
    m_file = std::make_unique<QSaveFile>(m_targetPath);
    if (!m_file->open(QIODevice::WriteOnly))
        return finish(failure(cannotWriteText(m_targetPath)));

    m_stallTimer = std::make_unique<QTimer>();
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(m_stallTimeoutMs);
    connect(m_stallTimer.get(), &QTimer::timeout, this, &Worker::onStalled);

    m_network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    // Every attempt must really ask the server: a cached manifest would hide a new release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    // The exact bytes are wanted (packages are checked by digest), and Content-Length must
    // count the same bytes that are written.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, m_userAgent);

    m_reply = m_network->get(request);
    m_reply->setReadBufferSize(kReadBufferBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &Worker::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Worker::onReplyFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, m_stallTimer.get(), qOverload<>(&QTimer::start));
    connect(m_reply, &QNetworkReply::redirected, m_stallTimer.get(), qOverload<>(&QTimer::start));
    m_sinceProgress.start();
    m_stallTimer->start();
}

void Downloader::Worker::cancel()
{
    if (m_done)
        return;
    m_stop = Stop::Cancelled;
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

void Downloader::Worker::onReadyRead()
{
    if (m_stallTimer)
        m_stallTimer->start();
    const QByteArray data = m_reply->readAll();
    // An error page is the server's answer, not the file.
    if (m_stop != Stop::None || !isSuccessStatus(statusOf(*m_reply)))
        return;
    if (m_file->write(data) != data.size()) {
        m_stop = Stop::WriteFailed;
        m_reply->abort();
        return;
    }
    m_written += data.size();
    reportProgress(m_written, announcedLength(*m_reply), false);
}

void Downloader::Worker::onStalled()
{
    if (m_stop != Stop::None)
        return;
    m_stop = Stop::Stalled;
    m_reply->abort();
}

void Downloader::Worker::onReplyFinished()
{
    m_stallTimer->stop();
    if (m_reply->bytesAvailable() > 0)
        onReadyRead();
    const DownloadResult result = outcome();
    // Let the reply finish emitting before its manager is deleted.
    QMetaObject::invokeMethod(
        this, [this, result] { finish(result); }, Qt::QueuedConnection);
}

DownloadResult Downloader::Worker::outcome()
{
    const int status = statusOf(*m_reply);
    switch (m_stop) {
    case Stop::Cancelled: {
        DownloadResult result = failure(cancelledText(), status);
        result.cancelled = true;
        return result;
    }
    case Stop::Stalled:
        return failure(stalledText(), status);
    case Stop::WriteFailed:
        return failure(cannotWriteText(m_targetPath), status);
    case Stop::None:
        break;
    }
    const QNetworkReply::NetworkError error = m_reply->error();
    if (status == 0 || error == QNetworkReply::TooManyRedirectsError ||
        error == QNetworkReply::InsecureRedirectError)
        return failure(networkErrorText(*m_reply), status);
    if (!isSuccessStatus(status))
        return failure(QStringLiteral("服务器返回错误 %1，请稍后再试。").arg(status), status);

    const qint64 expected = announcedLength(*m_reply);
    if (expected >= 0 && m_written != expected)
        return failure(QStringLiteral("下载不完整（已收到 %1 / %2 字节），连接中途断开，请稍后再试。")
                           .arg(m_written)
                           .arg(expected),
                       status);
    if (m_reply->error() != QNetworkReply::NoError)
        return failure(
            QStringLiteral("下载不完整（已收到 %1 字节），连接中途断开，请稍后再试。").arg(m_written),
            status);
    if (!m_file->commit())
        return failure(cannotWriteText(m_targetPath), status);

    reportProgress(m_written, expected, true);
    DownloadResult result;
    result.ok = true;
    result.httpStatus = status;
    result.bytes = m_written;
    return result;
}

void Downloader::Worker::reportProgress(qint64 received, qint64 total, bool force)
{
    if (received == m_reported)
        return;
    if (!force && m_reported >= 0 && m_sinceProgress.elapsed() < kProgressIntervalMs && received != total)
        return;
    m_reported = received;
    m_sinceProgress.restart();
    Downloader* const owner = m_owner;
    QMetaObject::invokeMethod(
        owner, [owner, received, total] { owner->onWorkerProgress(received, total); }, Qt::QueuedConnection);
}

void Downloader::Worker::finish(const DownloadResult& result)
{
    if (m_done)
        return;
    m_done = true;
    m_stallTimer.reset();
    m_reply = nullptr;
    m_network.reset();
    // An uncommitted QSaveFile removes its temporary file: a failed download leaves nothing.
    m_file.reset();

    Downloader* const owner = m_owner;
    QMetaObject::invokeMethod(
        owner, [owner, result] { owner->onWorkerDone(result); }, Qt::QueuedConnection);
    moveToThread(m_home);
    QThread::currentThread()->quit();
}

Downloader::Downloader(QUrl url, QString targetPath, DownloadOptions options, QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_targetPath(std::move(targetPath)),
      m_options(std::move(options))
{}

Downloader::~Downloader()
{
    cancel();
    joinWorker();
}

void Downloader::start()
{
    if (m_running)
        return;
    joinWorker();
    m_thread = std::make_unique<QThread>();
    m_worker = std::make_unique<Worker>(m_url, m_targetPath, m_options.stallTimeoutMs, this);
    m_worker->moveToThread(m_thread.get());
    Worker* const worker = m_worker.get();
    connect(m_thread.get(), &QThread::started, worker, [worker] { worker->run(); });
    m_running = true;
    m_thread->start();
}

void Downloader::cancel()
{
    if (!m_running || !m_worker)
        return;
    Worker* const worker = m_worker.get();
    QMetaObject::invokeMethod(
        worker, [worker] { worker->cancel(); }, Qt::QueuedConnection);
}

bool Downloader::isRunning() const
{
    return m_running;
}

void Downloader::onWorkerProgress(qint64 received, qint64 total)
{
    if (!m_running)
        return;
    if (m_options.progress)
        m_options.progress(received, total);
    Q_EMIT progress(received, total);
}

void Downloader::onWorkerDone(const DownloadResult& result)
{
    joinWorker();
    m_running = false;
    Q_EMIT finished(result);
}

void Downloader::joinWorker()
{
    // The worker quits its thread right after handing itself back, so this wait is short.
    if (m_thread)
        m_thread->wait();
    m_worker.reset();
    m_thread.reset();
}

DownloadResult downloadToFile(const QUrl& url, const QString& targetPath, const DownloadOptions& options)
{
    Downloader downloader(url, targetPath, options);
    std::optional<DownloadResult> outcome;
    QEventLoop loop;
    QObject::connect(&downloader, &Downloader::finished, &loop, [&](const DownloadResult& result) {
        outcome = result;
        loop.quit();
    });
    downloader.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (outcome)
        return *outcome;

    // The loop was ended from outside, as when the application quits: the downloader's
    // destructor aborts the transfer and joins its thread before this returns.
    DownloadResult interrupted = failure(QStringLiteral("下载已中断：程序正在退出。"));
    interrupted.cancelled = true;
    return interrupted;
}
