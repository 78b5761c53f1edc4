#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// The outcome of one download. `error` is a Chinese sentence for the user, empty on success.
struct DownloadResult
{
    bool ok = false;
    QString error;
    int httpStatus = 0;       // 0 when no HTTP answer arrived
    qint64 bytes = 0;         // size of the target on success
    qint64 bytesReceived = 0; // body bytes that came over the network, over all attempts
    int attempts = 0;         // requests made (retries and restarts included)
    bool cancelled = false;   // ended by cancel() (or by the application quitting), not by a fault
    bool transient = false;   // a fault that may pass (connection lost, stall, 408/429/5xx)
    bool diskFull = false;    // no room for the file: the part was removed; neededBytes is the room asked for
    qint64 neededBytes = 0;
};

// received, total (-1 when the server did not say)
using DownloadProgress = std::function<void(qint64, qint64)>;

struct DownloadOptions
{
    DownloadProgress progress;  // called on the caller's thread, at most about ten times a second
    int stallTimeoutMs = 15000; // an attempt gives up when no byte arrived for this long
    int totalTimeoutMs = 0;     // the whole download gives up after this long; 0: no limit
    qint64 maxBytes = -1;       // a larger answer is a failure, read no further than this; -1: no limit
    // A trickle is a stall too: an attempt that receives fewer than minBytesPerSecond on average
    // over slowWindowMs gives up like a stalled one (0: no floor).
    qint64 minBytesPerSecond = 0;
    int slowWindowMs = 60000;
    // Keep what arrived in "<target>.part" (described by "<target>.part.meta") when a download
    // fails or is cancelled, and ask only for the rest next time, here or in a later run.
    bool resume = false;
    int maxRetries = 0; // transient faults retried this many times, resuming each time
    QList<int> retryDelaysMs{1000, 2000, 4000}; // before retry n the n-th entry (the last one after)
    int retryDelayMs(int retry) const
    {
        return retryDelaysMs.isEmpty() ? 0 : retryDelaysMs.value(retry - 1, retryDelaysMs.last());
    }
    // One line per attempt, retry, resume and outcome, for the caller's log; on the caller's thread.
    std::function<void(const QString&)> log;
};

// Downloads one URL to one file, asynchronously: start() returns at once and finished() comes
// later on the caller's thread. The body goes to "<target>.part" and is renamed onto the target
// only when a complete body with a 2xx status arrived: a failed, truncated or error-status
// download never replaces an existing file. Redirects are followed, never from https to http.
// The system's proxy settings are used. The transfer runs on a worker thread.
class Downloader : public QObject
{
    Q_OBJECT
public:
    Downloader(QUrl url, QString targetPath, DownloadOptions options = {}, QObject* parent = nullptr);
    // A running transfer is aborted and its thread joined; finished() is not emitted then. A part
    // kept for resuming stays.
    ~Downloader() override;

    void start();
    void cancel(); // ends with finished(result) where result.cancelled is set
    bool isRunning() const;
    // Ends a pause between attempts and starts the next attempt at once, as a player who does not
    // want to wait asks; true when it did. Outside a pause nothing changes.
    bool retryNow();
    bool isWaitingToRetry() const;

    static QString partPath(const QString& targetPath);
    static QString metaPath(const QString& targetPath);

Q_SIGNALS:
    void progress(qint64 received, qint64 total);
    // A transient fault: the next attempt starts after a pause of delayMs, or at retryNow().
    // attempt counts from 1.
    void retrying(int attempt, int maxRetries, const QString& reason, int delayMs);
    void finished(const DownloadResult& result);

private:
    class Worker;
    struct Attempt;
    struct AttemptResult;
    void startAttempt();
    void onWorkerProgress(qint64 received, qint64 total);
    void onAttemptDone(const AttemptResult& result);
    void finish(DownloadResult result);
    void joinWorker();
    void log(const QString& line) const;
    void removePart() const;

    QUrl m_url;
    QString m_targetPath;
    DownloadOptions m_options;
    std::unique_ptr<class QThread> m_thread;
    std::unique_ptr<Worker> m_worker;
    std::unique_ptr<class QTimer> m_retryTimer;
    std::unique_ptr<class QTimer> m_totalTimer;
    bool m_running = false;
    bool m_cancelRequested = false;
    bool m_timedOut = false;
    int m_attempts = 0;
    int m_retriesUsed = 0;
    int m_restarts = 0;
    qint64 m_bytesReceived = 0;
};

// The blocking form, for programs and benchmarks without windows: returns when the download has
// ended. User input waits meanwhile, so windows never use it. When the application is asked to
// quit meanwhile, the transfer is aborted and a failed, cancelled result comes back at once.
DownloadResult downloadToFile(const QUrl& url, const QString& targetPath,
                              const DownloadOptions& options = {});

// Makes the network layer follow the system's proxy settings (on Linux the http_proxy,
// https_proxy and no_proxy variables, on Windows the system's Internet settings).
void useSystemProxySettings();
