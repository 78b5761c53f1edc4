// The update dialog's package download: progress, pauses between attempts, and how it ended.
#include "install/Form3.h"

#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "install/ExtractorReport.h"
#include "install/Hash.h"
#include "install/PackageDownload.h"
#include "install/UpdateHost.h"
#include "install/UpdateSteps.h"
#include "install/UpdateTexts.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

void Form3::startDownload(const QString& package)
{
    const ManifestRecord& m = m_host.records().manifest;
    DownloadOptions options;
    options.resume = true;
    options.maxRetries = UpdateSteps::packageRetries;
    options.maxBytes = UpdateSteps::packageSizeLimit;
    options.minBytesPerSecond = UpdateSteps::packageSpeedFloor;
    options.slowWindowMs = UpdateSteps::packageSlowWindowMs;
    options.log = [log = UpdateLog(m_host.paths().logFile())](const QString& line) { log.write(line); };
    m_downloadTarget = package;
    // Only what changed since a package downloaded before, when one is here.
    m_download = new PackageDownload(
        {packageAddress(), package, m_host.paths().workingFolder(), m.tq_cn_md5_1, options}, this);
    connect(m_download, &PackageDownload::planned, this, [this](qint64, qint64 packageSize) {
        m_status.plannedAt(m_clock.elapsed(), QFileInfo(Downloader::partPath(m_downloadTarget)).size(),
                           packageSize);
    });
    connect(m_download, &PackageDownload::progress, this, &Form3::showDownloadProgress);
    connect(m_download, &PackageDownload::retrying, this,
            [this](int attempt, int maxRetries, const QString&, int delayMs) {
                showRetry(attempt, maxRetries, delayMs);
            });
    connect(m_download, &PackageDownload::finished, this, &Form3::downloadFinished);
    m_status.startAt(m_clock.elapsed(), QFileInfo(Downloader::partPath(package)).size());
    setDownloading(true);
    ProgressBar->setRange(0, 0);
    setProgress(UpdateTexts::connecting());
    // The one thing to do during a download is to stop it: Enter or Space does that.
    CancelButton->setFocus();
    m_download->start();
}

// While the package downloads, the mirror buttons keep working (a player on a slow server may
// switch to one); only the download button and the restore wait. Command1 keeps its caption until
// the download has returned.
void Form3::setDownloading(bool downloading)
{
    // Enabled again by whatever comes after the download: never for a moment in between.
    if (downloading) {
        Command1->setEnabled(false);
        Command6->setEnabled(false);
    }
    ProgressBar->setVisible(downloading && m_download);
    CancelButton->setVisible(downloading && m_download);
    CancelButton->setEnabled(true);
}

void Form3::showDownloadProgress(qint64 received, qint64 total)
{
    m_status.progressAt(m_clock.elapsed(), received, total);
    if (!m_status.isRetrying())
        endRetryWait();
    ProgressBar->setVisible(!RetryNowButton->isVisible());
    CancelButton->setVisible(true);
    if (total > 0) {
        ProgressBar->setRange(0, 1000);
        ProgressBar->setValue(int(qBound(qint64(0), received * 1000 / total, qint64(1000))));
    }
    setProgress(m_status.text());
}

// The pause before the next attempt counts down below the bar, and the player may cut it short:
// a connection that came back need not wait out the pause.
void Form3::showRetry(int attempt, int maxRetries, int delayMs)
{
    m_status.retryingAt(m_clock.elapsed(), attempt, maxRetries, delayMs);
    ProgressBar->hide();
    RetryNowButton->show();
    RetryNowButton->setEnabled(true);
    RetryNowButton->setFocus();
    tickRetryCountdown();
}

void Form3::tickRetryCountdown()
{
    const qint64 now = m_clock.elapsed();
    setProgress(m_status.textAt(now));
    const qint64 next = m_status.msUntilRetryTextChanges(now);
    if (next >= 0)
        m_retryCountdown->start(int(qMin<qint64>(next, 60000)));
    else
        m_retryCountdown->stop();
}

void Form3::retryNow()
{
    if (!m_download || !m_download->retryNow())
        return;
    m_status.retryStartedAt(m_clock.elapsed());
    m_retryCountdown->stop();
    RetryNowButton->setEnabled(false);
    setProgress(m_status.textAt(m_clock.elapsed()));
}

// The next attempt has brought data: the bar is back and the cancel button takes the keys again.
void Form3::endRetryWait()
{
    m_retryCountdown->stop();
    if (!RetryNowButton->isVisible())
        return;
    const bool hadFocus = RetryNowButton->hasFocus();
    RetryNowButton->hide();
    if (hadFocus && CancelButton->isVisible())
        CancelButton->setFocus();
}

void Form3::downloadFinished(const DownloadResult& result)
{
    const QString package = m_downloadTarget;
    if (m_download)
        m_download->deleteLater();
    m_download = nullptr;
    endRetryWait();
    setDownloading(false);
    ProgressBar->hide();
    CancelButton->hide();
    setProgress({});
    if (result.ok) {
        packageReady();
        return;
    }
    const qint64 kept = QFileInfo(Downloader::partPath(package)).size();
    if (result.cancelled) {
        // What arrived stays in the part file; the next click goes on from there, as the line below
        // the button then says.
        backToReady();
        return;
    }
    // The downloader's own sentence and the server's status went to the log with each attempt.
    MessageBox::notice(this,
                       UpdateTexts::downloadFailed(result.httpStatus, result.transient, result.error, kept));
    if (isVisible())
        backToReady();
}
