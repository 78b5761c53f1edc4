#pragma once

#include "platform/Downloader.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class ZipPatchDownload;
struct ZipPatchResult;

// The localization package's download: when packages of earlier versions are here, only what
// changed is fetched (ZipPatchDownload); otherwise, and whenever that does not fit, the whole
// package (Downloader). Either way the package lands on the target only with the expected digest
// (the patch) or complete (the whole download, which the dialog then checks).
class PackageDownload : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QUrl url;
        QString target;
        QString workingFolder; // where earlier packages lie, one folder per version
        QString expectedMd5;   // the manifest's digest of the package
        DownloadOptions options;
        qint64 mergeGap = -1; // ranges this close are asked for as one; -1: the patch's default
    };

    PackageDownload(Request request, QObject* parent = nullptr);
    ~PackageDownload() override;

    void start();
    void cancel();
    bool isRunning() const;
    // Ends the pause before the next attempt of whichever way is downloading and starts that
    // attempt at once; true when it did. Outside a pause nothing changes.
    bool retryNow();
    bool isWaitingToRetry() const;

Q_SIGNALS:
    // Before the first progress of each way of downloading: a patch says how much of the package
    // comes over the network (packageSize > 0); the whole download says packageSize -1.
    void planned(qint64 toDownload, qint64 packageSize);
    void progress(qint64 received, qint64 total);
    // The next attempt starts after delayMs, or at retryNow().
    void retrying(int attempt, int maxRetries, const QString& reason, int delayMs);
    void finished(const DownloadResult& result);

private:
    void startPatch();
    void patchFinished(const ZipPatchResult& result);
    void startWhole();
    void log(const QString& line) const;

    Request m_request;
    QPointer<ZipPatchDownload> m_patch;
    QPointer<Downloader> m_whole;
    qint64 m_patchBytes = 0;
    int m_patchRequests = 0;
    bool m_cancelled = false; // a patch that ends now does not hand over to the whole download
};
