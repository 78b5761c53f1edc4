#include "platform/Downloader.h"

#include "platform/ByteRanges.h"
#include "platform/TransferMeter.h"
#include "platform/UserAgent.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>

#include <deque>
#include <optional>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <unistd.h>
#endif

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
// A server that keeps answering a resume with something that does not fit is not asked forever.
constexpr int kMaxRestarts = 2;

// "1.5 GB", "320 MB", "12 KB": room on a disk, as a player reads it.
QString roomText(qint64 bytes)
{
    if (bytes >= 1024LL * 1024 * 1024)
        return QStringLiteral("%1 GB").arg(bytes / (1024.0 * 1024 * 1024), 0, 'f', 1);
    if (bytes >= 1024LL * 1024)
        return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(qMax<qint64>(1, bytes / 1024));
}

QString stalledText()
{
    return QStringLiteral("服务器长时间无响应，下载已超时，请检查网络连接后再试。");
}

// The status number goes to the log; the sentence says what it means.
QString statusText(int status)
{
    if (status == 404 || status == 410)
        return QStringLiteral("服务器上没有这个文件，请确认下载地址或稍后再试。");
    if (status >= 300 && status < 400)
        return QStringLiteral("服务器把下载转到了无法使用的地址，下载已停止。");
    return QStringLiteral("服务器暂时出错，请稍后再试。");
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

// Faults without an HTTP answer that another attempt cannot cure.
bool isLastingNetworkError(QNetworkReply::NetworkError error)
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

bool isSuccessStatus(int status)
{
    return status >= 200 && status < 300;
}

bool isTransientStatus(int status)
{
    return status == 408 || status == 429 || (status >= 500 && status < 600);
}

int statusOf(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// When Qt retries a request after a redirect it can keep the redirect's headers and append the
// final ones ("0, 5000"), so the last value is the one that describes this body.
QByteArray lastHeaderValue(const QNetworkReply& reply, const QByteArray& name)
{
    return reply.hasRawHeader(name) ? reply.rawHeader(name).split(',').last().trimmed() : QByteArray();
}

// -1 when the server did not send a Content-Length.
qint64 announcedLength(const QNetworkReply& reply)
{
    bool ok = false;
    const qint64 length = lastHeaderValue(reply, "Content-Length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

// What tells whether the file on the server is still the one a part was taken from: the ETag, or
// failing that the Last-Modified date. Either is sent back as it came, in If-Range.
QByteArray validatorOf(const QNetworkReply& reply)
{
    if (reply.hasRawHeader("ETag"))
        return reply.rawHeader("ETag").trimmed();
    return reply.rawHeader("Last-Modified").trimmed();
}

// The bytes on the disk before the rename, so that a crash right after it cannot leave a target
// of the right name with lost content.
bool flushToDisk(QFile& file)
{
    if (!file.flush())
        return false;
#ifdef _WIN32
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#else
    return ::fdatasync(file.handle()) == 0;
#endif
}

// Puts from in the place of to in one step, replacing a file already there.
bool replaceFile(const QString& from, const QString& to)
{
#ifdef _WIN32
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

// The sidecar of a part: where it came from and how to tell whether the server still has that file.
struct PartInfo
{
    QString url;
    QByteArray validator;
    qint64 total = -1;
};

std::optional<PartInfo> readPartInfo(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return std::nullopt;
    PartInfo info;
    bool sawUrl = false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "url") {
            info.url = QString::fromUtf8(value);
            sawUrl = true;
        } else if (key == "validator") {
            info.validator = value;
        } else if (key == "total") {
            bool ok = false;
            info.total = value.toLongLong(&ok);
            if (!ok)
                info.total = -1;
        }
    }
    return sawUrl ? std::optional<PartInfo>(info) : std::nullopt;
}

bool writePartInfo(const QString& path, const PartInfo& info)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Header values never hold line breaks (Qt refuses them), so one line each is safe.
    file.write("url=" + info.url.toUtf8() + "\nvalidator=" + info.validator +
               "\ntotal=" + QByteArray::number(info.total) + '\n');
    return file.commit();
}

QString sizeForLog(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("?") : QString::number(bytes);
}

} // namespace

// What one request is to do: where to put the body and how much of it is already there.
struct Downloader::Attempt
{
    QUrl url;
    QString targetPath;
    QString partPath;
    QString metaPath;
    qint64 resumeFrom = 0;
    QByteArray validator; // of the part, sent in If-Range
    qint64 knownTotal = -1;
    int stallTimeoutMs = 15000;
    qint64 maxBytes = -1;
    qint64 minBytesPerSecond = 0;
    int slowWindowMs = 60000;
    QString userAgent;
};

struct Downloader::AttemptResult
{
    enum class Kind
    {
        Complete,
        Transient, // may pass: try again, resuming
        Lasting,   // will not pass by trying again
        Restart,   // the part does not fit what the server has now: drop it and start from zero
        Cancelled,
    };
    Kind kind = Kind::Lasting;
    QString error;
    QString detail; // for the log
    int httpStatus = 0;
    qint64 bodyBytes = 0; // received in this attempt
    qint64 size = 0;      // of the part (or the target when complete) at the end
    qint64 total = -1;
    double seconds = 0;
    qint64 neededBytes = 0; // for a full disk: the room the file needs
};

// Lives on the download thread from run() until finish(), where it releases the network
// objects and the part file on that thread and then moves itself back to the caller's
// thread, so that the Downloader can delete it like any of its own objects.
class Downloader::Worker : public QObject
{
public:
    Worker(Attempt attempt, Downloader* owner)
        : m_attempt(std::move(attempt)), m_owner(owner), m_home(owner->thread())
    {}

    void run();
    void cancel();

private:
    enum class Stop
    {
        None,
        Cancelled,
        Stalled,
        WriteFailed,
        TooLarge,
        Restart,
        DiskFull
    };

    void onReadyRead();
    void onReplyFinished();
    void onStalled();
    void checkSpeed();
    // Whether the disk has no room for what is still to come (or, after a failed write, none at all).
    bool noRoomLeft(qint64 stillToCome);
    bool prepareBody();
    void stop(Stop reason, const QString& detail = {});
    AttemptResult outcome();
    void reportProgress(bool force);
    void finish(AttemptResult result);

    const Attempt m_attempt;
    Downloader* const m_owner;
    QThread* const m_home;

    std::unique_ptr<QTimer> m_stallTimer;
    std::unique_ptr<QTimer> m_speedTimer;
    std::deque<std::pair<qint64, qint64>> m_speedSamples; // (ms since the attempt began, body bytes)
    qint64 m_neededBytes = 0;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QFile> m_file;
    QNetworkReply* m_reply = nullptr; // owned by m_network
    Stop m_stop = Stop::None;
    QString m_stopDetail;
    bool m_startedOver = false; // asked for the rest, got the whole file
    bool m_prepared = false;    // the answer's status is known and the part is open when it has a body
    qint64 m_written = 0;       // size of the part
    qint64 m_total = -1;
    qint64 m_bodyBytes = 0;
    QElapsedTimer m_clock;
    QElapsedTimer m_sinceProgress;
    qint64 m_reported = -1;
    bool m_done = false;
};

void Downloader::Worker::run()
{
    m_clock.start();
    const QUrl& url = m_attempt.url;
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty()) {
        AttemptResult result;
        result.error =
            QStringLiteral("下载地址“%1”无效，只能下载 http 或 https 地址。").arg(url.toDisplayString());
        return finish(result);
    }
    const QFileInfo target(m_attempt.targetPath);
    if (m_attempt.targetPath.isEmpty() || target.isDir()) {
        AttemptResult result;
        result.error = cannotWriteText(m_attempt.targetPath);
        return finish(result);
    }
    if (!target.absoluteDir().exists()) {
        AttemptResult result;
        result.error = QStringLiteral("无法写入文件“%1”：文件夹“%2”不存在，请检查保存位置后再试。")
                           .arg(QDir::toNativeSeparators(m_attempt.targetPath),
                                QDir::toNativeSeparators(target.absolutePath()));
        return finish(result);
    }

    m_stallTimer = std::make_unique<QTimer>();
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setInterval(m_attempt.stallTimeoutMs);
    connect(m_stallTimer.get(), &QTimer::timeout, this, &Worker::onStalled);

    m_network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(url);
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
    request.setHeader(QNetworkRequest::UserAgentHeader, m_attempt.userAgent);
    if (m_attempt.resumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_attempt.resumeFrom) + '-');
        if (!m_attempt.validator.isEmpty())
            request.setRawHeader("If-Range", m_attempt.validator);
    }

    m_reply = m_network->get(request);
    qint64 buffer = kReadBufferBytes;
    if (m_attempt.maxBytes >= 0)
        buffer = qBound(qint64(4096), m_attempt.maxBytes, kReadBufferBytes);
    m_reply->setReadBufferSize(buffer);
    connect(m_reply, &QNetworkReply::readyRead, this, &Worker::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &Worker::onReplyFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, m_stallTimer.get(), qOverload<>(&QTimer::start));
    connect(m_reply, &QNetworkReply::redirected, m_stallTimer.get(), qOverload<>(&QTimer::start));
    m_sinceProgress.start();
    m_stallTimer->start();
    if (m_attempt.minBytesPerSecond > 0 && m_attempt.slowWindowMs > 0) {
        m_speedTimer = std::make_unique<QTimer>();
        m_speedTimer->setInterval(qMax(10, m_attempt.slowWindowMs / 20));
        connect(m_speedTimer.get(), &QTimer::timeout, this, &Worker::checkSpeed);
        m_speedTimer->start();
    }
}

// A byte every few seconds keeps the stall timer from ever firing; what counts here is the
// average over the whole window.
void Downloader::Worker::checkSpeed()
{
    const qint64 now = m_clock.elapsed();
    m_speedSamples.emplace_back(now, m_bodyBytes);
    while (m_speedSamples.size() > 1 && now - m_speedSamples[1].first >= m_attempt.slowWindowMs)
        m_speedSamples.pop_front();
    const auto& [since, bytesThen] = m_speedSamples.front();
    if (now < m_attempt.slowWindowMs || now - since < m_attempt.slowWindowMs)
        return;
    const qint64 floor = m_attempt.minBytesPerSecond * (now - since) / 1000;
    if (m_bodyBytes - bytesThen < floor)
        stop(Stop::Stalled, QStringLiteral("fewer than %1 bytes a second for %2 s")
                                .arg(m_attempt.minBytesPerSecond)
                                .arg((now - since) / 1000.0, 0, 'f', 1));
}

bool Downloader::Worker::noRoomLeft(qint64 stillToCome)
{
    const QStorageInfo storage(QFileInfo(m_attempt.partPath).absolutePath());
    if (!storage.isValid())
        return false;
    const qint64 available = storage.bytesAvailable();
    if (available < 0 || available >= qMax<qint64>(stillToCome, 1))
        return false;
    // The part goes when there is no room: what the file needs is all of it.
    m_neededBytes = m_total > 0 ? m_total : m_written + stillToCome;
    return true;
}

void Downloader::Worker::cancel()
{
    if (m_done)
        return;
    stop(Stop::Cancelled);
}

void Downloader::Worker::stop(Stop reason, const QString& detail)
{
    if (m_stop != Stop::None)
        return;
    m_stop = reason;
    m_stopDetail = detail;
    if (m_reply && m_reply->isRunning())
        m_reply->abort();
}

// Decides, once the final answer's head is in, what its body is: the rest of the part, the
// whole file from the start, or an error page that is not written anywhere.
bool Downloader::Worker::prepareBody()
{
    if (m_prepared)
        return m_file != nullptr;
    const int status = statusOf(*m_reply);
    if (status == 0)
        return false;
    m_prepared = true;
    if (!isSuccessStatus(status))
        return false;

    const QByteArray validator = validatorOf(*m_reply);
    qint64 start = 0;
    if (status == 206) {
        const std::optional<ByteRanges::ContentRange> range =
            ByteRanges::parseContentRange(lastHeaderValue(*m_reply, "Content-Range"));
        const bool fits =
            m_attempt.resumeFrom > 0 && range && range->first == m_attempt.resumeFrom &&
            range->last == range->total - 1 &&
            (m_attempt.knownTotal < 0 || range->total == m_attempt.knownTotal) &&
            (m_attempt.validator.isEmpty() || validator.isEmpty() || validator == m_attempt.validator);
        if (!fits) {
            stop(Stop::Restart,
                 QStringLiteral("206 应答的 Content-Range “%1”%2与已下载的 %3 字节（共 %4 字节）接不上")
                     .arg(QString::fromLatin1(lastHeaderValue(*m_reply, "Content-Range")),
                          validator == m_attempt.validator || validator.isEmpty()
                              ? QString()
                              : QStringLiteral("且文件标识已变"),
                          QString::number(m_attempt.resumeFrom), sizeForLog(m_attempt.knownTotal)));
            return false;
        }
        start = range->first;
        m_total = range->total;
    } else {
        m_total = announcedLength(*m_reply);
        m_startedOver = m_attempt.resumeFrom > 0;
    }
    if (m_attempt.maxBytes >= 0 && m_total > m_attempt.maxBytes) {
        stop(Stop::TooLarge, QStringLiteral("服务器声明 %1 字节").arg(m_total));
        return false;
    }
    if (m_total > 0 && noRoomLeft(m_total - start)) {
        stop(Stop::DiskFull, QStringLiteral("还需 %1 字节").arg(m_total - start));
        return false;
    }

    m_file = std::make_unique<QFile>(m_attempt.partPath);
    const bool opened =
        start > 0 ? m_file->open(QIODevice::ReadWrite) && m_file->resize(start) && m_file->seek(start)
                  : m_file->open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The sidecar first: a part on disk is always one that can be checked.
    if (!opened || !writePartInfo(m_attempt.metaPath, {m_attempt.url.toString(), validator, m_total})) {
        stop(Stop::WriteFailed);
        return false;
    }
    m_written = start;
    return true;
}

void Downloader::Worker::onReadyRead()
{
    if (m_stallTimer)
        m_stallTimer->start();
    const QByteArray data = m_reply->readAll();
    m_bodyBytes += data.size();
    if (m_stop != Stop::None || !prepareBody())
        return;
    if (m_attempt.maxBytes >= 0 && m_written + data.size() > m_attempt.maxBytes) {
        stop(Stop::TooLarge, QStringLiteral("超过 %1 字节").arg(m_attempt.maxBytes));
        return;
    }
    if (m_file->write(data) != data.size()) {
        stop(noRoomLeft(data.size()) ? Stop::DiskFull : Stop::WriteFailed);
        return;
    }
    m_written += data.size();
    reportProgress(false);
}

void Downloader::Worker::onStalled()
{
    stop(Stop::Stalled);
}

void Downloader::Worker::onReplyFinished()
{
    m_stallTimer->stop();
    if (m_reply->bytesAvailable() > 0)
        onReadyRead();
    if (m_stop == Stop::None)
        prepareBody();
    AttemptResult result = outcome();
    // Let the reply finish emitting before its manager is deleted.
    QMetaObject::invokeMethod(
        this, [this, result] { finish(result); }, Qt::QueuedConnection);
}

Downloader::AttemptResult Downloader::Worker::outcome()
{
    using Kind = AttemptResult::Kind;
    AttemptResult result;
    result.httpStatus = statusOf(*m_reply);
    result.bodyBytes = m_bodyBytes;
    result.total = m_total;
    result.size = m_written;
    const auto ended = [&](Kind kind, QString error, QString detail = {}) {
        result.kind = kind;
        result.error = std::move(error);
        result.detail = std::move(detail);
        return result;
    };

    switch (m_stop) {
    case Stop::Cancelled:
        return ended(Kind::Cancelled, cancelledText());
    case Stop::Stalled:
        return ended(Kind::Transient, stalledText(),
                     m_stopDetail.isEmpty() ? QStringLiteral("长时间没有收到数据")
                                            : QStringLiteral("长时间没有收到数据：") + m_stopDetail);
    case Stop::WriteFailed:
        return ended(Kind::Lasting, cannotWriteText(m_attempt.targetPath), QStringLiteral("无法写入"));
    case Stop::TooLarge:
        return ended(Kind::Lasting, QStringLiteral("服务器返回的内容过大，不是预期的文件，请稍后再试。"),
                     QStringLiteral("内容过大：") + m_stopDetail);
    case Stop::Restart:
        return ended(Kind::Restart, {}, m_stopDetail);
    case Stop::DiskFull:
        result.neededBytes = m_neededBytes;
        return ended(Kind::Lasting,
                     QStringLiteral("磁盘空间不足，无法保存“%1”：它需要约 %2 的可用空间。"
                                    "未下载完的部分已删除，请清理磁盘后重试。")
                         .arg(QDir::toNativeSeparators(m_attempt.targetPath), roomText(m_neededBytes)),
                     QStringLiteral("磁盘空间不足：") + m_stopDetail);
    case Stop::None:
        break;
    }
    const int status = result.httpStatus;
    const QNetworkReply::NetworkError error = m_reply->error();
    if (status == 0 || error == QNetworkReply::TooManyRedirectsError ||
        error == QNetworkReply::InsecureRedirectError)
        return ended(isLastingNetworkError(error) ? Kind::Lasting : Kind::Transient,
                     networkErrorText(*m_reply), m_reply->errorString());
    if (status == 416 && m_attempt.resumeFrom > 0)
        return ended(Kind::Restart, {}, QStringLiteral("416：已下载的部分超出了文件"));
    if (!isSuccessStatus(status))
        return ended(isTransientStatus(status) ? Kind::Transient : Kind::Lasting, statusText(status),
                     QStringLiteral("状态 %1").arg(status));

    if (!m_file)
        return ended(Kind::Lasting, cannotWriteText(m_attempt.targetPath), QStringLiteral("无法写入"));
    if (m_total >= 0 && m_written != m_total)
        return ended(Kind::Transient,
                     QStringLiteral("下载不完整（已收到 %1 / %2），连接中途断开，请稍后再试。")
                         .arg(TransferMeter::sizeText(m_written), TransferMeter::sizeText(m_total)),
                     QStringLiteral("连接提前结束：") + m_reply->errorString());
    if (error != QNetworkReply::NoError)
        return ended(Kind::Transient,
                     QStringLiteral("下载不完整（已收到 %1），连接中途断开，请稍后再试。")
                         .arg(TransferMeter::sizeText(m_written)),
                     QStringLiteral("连接提前结束：") + m_reply->errorString());
    if (!flushToDisk(*m_file))
        return ended(Kind::Lasting, cannotWriteText(m_attempt.targetPath), QStringLiteral("无法写入磁盘"));
    m_file->close();
    if (!replaceFile(m_attempt.partPath, m_attempt.targetPath))
        return ended(Kind::Lasting, cannotWriteText(m_attempt.targetPath), QStringLiteral("无法改名"));
    QFile::remove(m_attempt.metaPath);
    m_file.reset();

    reportProgress(true);
    result.kind = Kind::Complete;
    if (m_startedOver)
        result.detail = QStringLiteral("服务器发来了整个文件，而不是剩下的部分");
    return result;
}

void Downloader::Worker::reportProgress(bool force)
{
    if (m_written == m_reported)
        return;
    if (!force && m_reported >= 0 && m_sinceProgress.elapsed() < kProgressIntervalMs && m_written != m_total)
        return;
    m_reported = m_written;
    m_sinceProgress.restart();
    Downloader* const owner = m_owner;
    const qint64 received = m_written;
    const qint64 total = m_total;
    QMetaObject::invokeMethod(
        owner, [owner, received, total] { owner->onWorkerProgress(received, total); }, Qt::QueuedConnection);
}

void Downloader::Worker::finish(AttemptResult result)
{
    if (m_done)
        return;
    m_done = true;
    result.seconds = m_clock.isValid() ? m_clock.elapsed() / 1000.0 : 0;
    m_stallTimer.reset();
    m_speedTimer.reset();
    m_reply = nullptr;
    m_network.reset();
    m_file.reset(); // what arrived stays in the part; the Downloader decides whether to keep it

    Downloader* const owner = m_owner;
    QMetaObject::invokeMethod(
        owner, [owner, result] { owner->onAttemptDone(result); }, Qt::QueuedConnection);
    moveToThread(m_home);
    QThread::currentThread()->quit();
}

Downloader::Downloader(QUrl url, QString targetPath, DownloadOptions options, QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_targetPath(std::move(targetPath)),
      m_options(std::move(options))
{}

Downloader::~Downloader()
{
    if (m_worker) {
        Worker* const worker = m_worker.get();
        QMetaObject::invokeMethod(
            worker, [worker] { worker->cancel(); }, Qt::QueuedConnection);
    }
    joinWorker();
    if (m_running && !m_options.resume)
        removePart();
}

QString Downloader::partPath(const QString& targetPath)
{
    return targetPath + QStringLiteral(".part");
}

QString Downloader::metaPath(const QString& targetPath)
{
    return targetPath + QStringLiteral(".part.meta");
}

void Downloader::start()
{
    if (m_running)
        return;
    useSystemProxySettings();
    joinWorker();
    m_running = true;
    m_cancelRequested = false;
    m_timedOut = false;
    m_attempts = 0;
    m_retriesUsed = 0;
    m_restarts = 0;
    m_bytesReceived = 0;
    if (!m_options.resume)
        removePart();
    if (m_options.totalTimeoutMs > 0) {
        m_totalTimer = std::make_unique<QTimer>();
        m_totalTimer->setSingleShot(true);
        connect(m_totalTimer.get(), &QTimer::timeout, this, [this] {
            m_timedOut = true;
            cancel();
        });
        m_totalTimer->start(m_options.totalTimeoutMs);
    }
    startAttempt();
}

void Downloader::startAttempt()
{
    Attempt attempt;
    attempt.url = m_url;
    attempt.targetPath = m_targetPath;
    attempt.partPath = partPath(m_targetPath);
    attempt.metaPath = metaPath(m_targetPath);
    attempt.stallTimeoutMs = m_options.stallTimeoutMs;
    attempt.maxBytes = m_options.maxBytes;
    attempt.minBytesPerSecond = m_options.minBytesPerSecond;
    attempt.slowWindowMs = m_options.slowWindowMs;
    attempt.userAgent = UserAgent::text();

    if (m_options.resume) {
        const qint64 partSize = QFileInfo(attempt.partPath).size();
        const std::optional<PartInfo> info = readPartInfo(attempt.metaPath);
        if (partSize > 0 && info && info->url == m_url.toString() &&
            (info->total < 0 || partSize <= info->total)) {
            attempt.resumeFrom = partSize;
            attempt.validator = info->validator;
            attempt.knownTotal = info->total;
        } else if (QFileInfo::exists(attempt.partPath) || QFileInfo::exists(attempt.metaPath)) {
            log(QStringLiteral("下载 %1：已下载的 %2 字节不属于这个地址，已丢弃")
                    .arg(m_url.toString(), QString::number(partSize)));
            removePart();
        }
    }
    ++m_attempts;
    if (attempt.resumeFrom > 0)
        log(QStringLiteral("下载 %1：第 %2 次请求，从第 %3 字节续传（共 %4 字节）%5")
                .arg(m_url.toString())
                .arg(m_attempts)
                .arg(attempt.resumeFrom)
                .arg(sizeForLog(attempt.knownTotal),
                     attempt.validator.isEmpty()
                         ? QString()
                         : QStringLiteral("，If-Range ") + QString::fromLatin1(attempt.validator)));
    else
        log(QStringLiteral("下载 %1：第 %2 次请求").arg(m_url.toString()).arg(m_attempts));
    if (attempt.resumeFrom > 0) {
        if (m_options.progress)
            m_options.progress(attempt.resumeFrom, attempt.knownTotal);
        Q_EMIT progress(attempt.resumeFrom, attempt.knownTotal);
    }

    m_thread = std::make_unique<QThread>();
    m_worker = std::make_unique<Worker>(std::move(attempt), this);
    m_worker->moveToThread(m_thread.get());
    Worker* const worker = m_worker.get();
    connect(m_thread.get(), &QThread::started, worker, [worker] { worker->run(); });
    m_thread->start();
}

void Downloader::cancel()
{
    if (!m_running)
        return;
    m_cancelRequested = true;
    if (m_worker) {
        Worker* const worker = m_worker.get();
        QMetaObject::invokeMethod(
            worker, [worker] { worker->cancel(); }, Qt::QueuedConnection);
        return;
    }
    // Between two attempts: nothing runs, end now.
    if (m_retryTimer)
        m_retryTimer->stop();
    DownloadResult result;
    result.error = m_timedOut ? stalledText() : cancelledText();
    result.cancelled = !m_timedOut;
    finish(result);
}

bool Downloader::isRunning() const
{
    return m_running;
}

void Downloader::onWorkerProgress(qint64 received, qint64 total)
{
    if (!m_running || !m_worker)
        return;
    if (m_options.progress)
        m_options.progress(received, total);
    Q_EMIT progress(received, total);
}

void Downloader::onAttemptDone(const AttemptResult& attempt)
{
    using Kind = AttemptResult::Kind;
    joinWorker();
    m_bytesReceived += attempt.bodyBytes;
    const QString outcomeText = [&] {
        switch (attempt.kind) {
        case Kind::Complete:
            return attempt.detail.isEmpty() ? QStringLiteral("完成")
                                            : QStringLiteral("完成（") + attempt.detail + u'）';
        case Kind::Transient:
            return QStringLiteral("失败（可重试）：") + attempt.detail;
        case Kind::Lasting:
            return QStringLiteral("失败：") + attempt.detail;
        case Kind::Restart:
            return QStringLiteral("从头重新下载：") + attempt.detail;
        case Kind::Cancelled:
            return m_timedOut ? QStringLiteral("超过时间限制") : QStringLiteral("已取消");
        }
        return QString();
    }();
    log(QStringLiteral("下载 %1：状态 %2，收到 %3 字节，已有 %4 / %5 字节，用时 %6 秒：%7")
            .arg(m_url.toString())
            .arg(attempt.httpStatus)
            .arg(attempt.bodyBytes)
            .arg(attempt.size)
            .arg(sizeForLog(attempt.total))
            .arg(attempt.seconds, 0, 'f', 1)
            .arg(outcomeText));

    DownloadResult result;
    result.httpStatus = attempt.httpStatus;
    result.error = attempt.error;
    if (attempt.neededBytes > 0) {
        // Keeping the part would keep the disk full.
        result.diskFull = true;
        result.neededBytes = attempt.neededBytes;
        removePart();
        return finish(result);
    }
    if (attempt.kind == Kind::Complete) {
        result.ok = true;
        result.bytes = attempt.size;
        return finish(result);
    }
    if (attempt.kind == Kind::Cancelled || m_cancelRequested) {
        result.error = m_timedOut ? stalledText() : cancelledText();
        result.cancelled = !m_timedOut;
        return finish(result);
    }
    if (attempt.kind == Kind::Restart) {
        removePart();
        if (++m_restarts <= kMaxRestarts)
            return startAttempt();
        result.error = QStringLiteral("服务器的续传应答与已下载的部分不符，请稍后再试。");
        result.transient = true;
        return finish(result);
    }
    result.transient = attempt.kind == Kind::Transient;
    if (!result.transient || m_retriesUsed >= m_options.maxRetries)
        return finish(result);

    ++m_retriesUsed;
    const int delay = m_options.retryDelayMs(m_retriesUsed);
    log(QStringLiteral("下载 %1：第 %2 次重试（共 %3 次），%4 毫秒后开始")
            .arg(m_url.toString())
            .arg(m_retriesUsed)
            .arg(m_options.maxRetries)
            .arg(delay));
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setSingleShot(true);
        m_retryTimer->setTimerType(Qt::PreciseTimer);
        connect(m_retryTimer.get(), &QTimer::timeout, this, [this] {
            if (m_running && !m_worker)
                startAttempt();
        });
    }
    m_retryTimer->start(delay);
    // After the timer runs, so that a receiver may already call retryNow().
    Q_EMIT retrying(m_retriesUsed, m_options.maxRetries, attempt.error, delay);
}

bool Downloader::retryNow()
{
    if (!isWaitingToRetry())
        return false;
    m_retryTimer->stop();
    log(QStringLiteral("下载 %1：不再等待，立即重试").arg(m_url.toString()));
    startAttempt();
    return true;
}

bool Downloader::isWaitingToRetry() const
{
    return m_running && !m_worker && m_retryTimer && m_retryTimer->isActive();
}

void Downloader::finish(DownloadResult result)
{
    if (m_retryTimer)
        m_retryTimer->stop();
    m_totalTimer.reset();
    m_running = false;
    result.bytesReceived = m_bytesReceived;
    result.attempts = m_attempts;
    // What arrived is kept only where a later attempt may use it.
    if (!result.ok && (!m_options.resume || QFileInfo(partPath(m_targetPath)).size() == 0))
        removePart();
    if (!result.ok)
        log(QStringLiteral("下载 %1：请求 %2 次后放弃，共收到 %3 字节：%4")
                .arg(m_url.toString())
                .arg(m_attempts)
                .arg(m_bytesReceived)
                .arg(result.error));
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

void Downloader::log(const QString& line) const
{
    if (m_options.log)
        m_options.log(line);
}

void Downloader::removePart() const
{
    QFile::remove(partPath(m_targetPath));
    QFile::remove(metaPath(m_targetPath));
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
    if (!outcome)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (outcome)
        return *outcome;

    // The loop was ended from outside, as when the application quits: the downloader's
    // destructor aborts the transfer and joins its thread before this returns.
    DownloadResult interrupted;
    interrupted.error = QStringLiteral("下载已中断：程序正在退出。");
    interrupted.cancelled = true;
    return interrupted;
}

void useSystemProxySettings()
{
    // Qt reads the environment's variables on Unix and the Internet settings on Windows, but only
    // when asked to; an explicit proxy set elsewhere in the program would win otherwise.
    if (!QNetworkProxyFactory::usesSystemConfiguration())
        QNetworkProxyFactory::setUseSystemConfiguration(true);
}
