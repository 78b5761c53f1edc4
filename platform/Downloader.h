#pragma once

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
    int httpStatus = 0;     // 0 when no HTTP answer arrived
    qint64 bytes = 0;       // bytes written to the target on success
    bool cancelled = false; // ended by cancel() (or by the application quitting), not by a fault
};

// received, total (-1 when the server did not say)
using DownloadProgress = std::function<void(qint64, qint64)>;

struct DownloadOptions
{
    DownloadProgress progress;  // called on the caller's thread, at most about ten times a second
    int stallTimeoutMs = 15000; // give up when no byte arrived for this long
};

// Downloads one URL to one file. The body goes to a temporary file next to the target and is
// renamed onto it only when a complete body with a 2xx status arrived: a failed, truncated or
// error-status download leaves no file and never replaces an existing one. Redirects are
// followed, never from https to http. The transfer runs on a worker thread.
class Downloader : public QObject
{
    Q_OBJECT
public:
    Downloader(QUrl url, QString targetPath, DownloadOptions options = {}, QObject* parent = nullptr);
    // A running transfer is aborted and its thread joined; finished() is not emitted then.
    ~Downloader() override;

    void start();
    void cancel(); // ends with finished(result) where result.error says it was cancelled
    bool isRunning() const;

Q_SIGNALS:
    void progress(qint64 received, qint64 total);
    void finished(const DownloadResult& result);

private:
    class Worker;
    void onWorkerProgress(qint64 received, qint64 total);
    void onWorkerDone(const DownloadResult& result);
    void joinWorker();

    QUrl m_url;
    QString m_targetPath;
    DownloadOptions m_options;
    std::unique_ptr<class QThread> m_thread;
    std::unique_ptr<Worker> m_worker;
    bool m_running = false;
};

// The one blocking download step every handler uses: returns when the download has ended.
// The windows keep painting meanwhile; user input to them waits until the call returns.
// When the application is asked to quit meanwhile, the transfer is aborted and a failed,
// cancelled result comes back at once.
DownloadResult downloadToFile(const QUrl& url, const QString& targetPath,
                              const DownloadOptions& options = {});
