/*
 * Runs one of two downloads behind a single set of signals. start() goes on with a whole download
 * that was cut off, and otherwise tries a patch built from earlier packages; without usable
 * packages, or when the patch falls back, startWhole() takes over. Progress and retries are passed
 * straight on, while both ends are turned into a DownloadResult first, so that a caller sees one
 * download whichever way it went. m_patchBytes and m_patchRequests carry the cost of a patch over
 * into the result of the whole download.
 */
#include "install/PackageDownload.h"

#include "install/DeltaPlan.h"
#include "platform/ZipPatchDownload.h"

#include <QFileInfo>

#include <memory>

PackageDownload::PackageDownload(Request request, QObject* parent)
    : QObject(parent), m_request(std::move(request))
{}

// The children (the running download) are deleted with this object, which keeps what arrived.
PackageDownload::~PackageDownload() = default;

bool PackageDownload::isRunning() const
{
    return (m_patch && m_patch->isRunning()) || (m_whole && m_whole->isRunning());
}

void PackageDownload::start()
{
    // A second start would set two downloads writing to the same target.
    if (isRunning())
        return;
    // Cleared for each run, or the cost of an earlier patch would be added to this run's whole
    // download.
    m_patchBytes = 0;
    m_patchRequests = 0;
    m_cancelled = false;
    const QString target = m_request.target;
    // A whole download cut off before goes on as it began.
    if (QFileInfo::exists(Downloader::metaPath(target))) {
        QFile::remove(ZipPatchDownload::recordPath(target));
        log(QStringLiteral("差量下载：未尝试，整包下载正在进行中"));
        return startWhole();
    }
    startPatch();
}

void PackageDownload::startPatch()
{
    // Shared, because the options' plan callback uses it after this method has returned.
    auto plan = std::make_shared<DeltaPlan>();
    QStringList notes;
    plan->addPackages(DeltaPlan::earlierPackages(m_request.workingFolder, m_request.target), &notes);
    for (const QString& note : std::as_const(notes))
        log(QStringLiteral("差量下载：") + note);
    if (plan->isEmpty()) {
        ZipPatchDownload::discard(m_request.target);
        log(QStringLiteral("差量下载：没有可取用的早先汉化包，改为下载整个汉化包"));
        return startWhole();
    }
    log(QStringLiteral("差量下载：可从 %1 个早先汉化包取用").arg(plan->packageCount()));

    ZipPatchOptions options;
    options.expectedMd5 = m_request.expectedMd5.toLatin1();
    options.plan = [plan](const ZipDirectory::Archive& remote) { return plan->pieces(remote); };
    options.stallTimeoutMs = m_request.options.stallTimeoutMs;
    options.maxRetries = m_request.options.maxRetries;
    options.retryDelaysMs = m_request.options.retryDelaysMs;
    options.maxBytes = m_request.options.maxBytes;
    options.log = m_request.options.log;
    // Zero is a gap of its own; only a negative value leaves the default of ZipPatchOptions in
    // place.
    if (m_request.mergeGap >= 0)
        options.mergeGap = m_request.mergeGap;
    m_patch = new ZipPatchDownload(m_request.url, m_request.target, options, this);
    connect(m_patch, &ZipPatchDownload::planned, this, &PackageDownload::planned);
    connect(m_patch, &ZipPatchDownload::progress, this, &PackageDownload::progress);
    connect(m_patch, &ZipPatchDownload::retrying, this, &PackageDownload::retrying);
    // Not passed straight on like the others: a patch that falls back is not the end of the
    // download.
    connect(m_patch, &ZipPatchDownload::finished, this, &PackageDownload::patchFinished);
    m_patch->start();
}

void PackageDownload::patchFinished(const ZipPatchResult& patch)
{
    // The patch is still emitting its signal here, so it may only be deleted later. The pointer is
    // cleared by hand because a QPointer empties itself only on deletion, and until then cancel()
    // and retryNow() would still go to the patch instead of the whole download.
    if (m_patch)
        m_patch->deleteLater();
    m_patch = nullptr;
    m_patchBytes = patch.networkBytes;
    m_patchRequests = patch.requests;
    DownloadResult result;
    result.bytesReceived = patch.networkBytes;
    result.attempts = patch.requests;
    switch (patch.outcome) {
    case ZipPatchResult::Outcome::Done:
        result.ok = true;
        // The size of the whole package, while bytesReceived counts only what came over the
        // network.
        result.bytes = patch.fileSize;
        // 206 is HTTP's partial content; it stands for all the range requests of the patch
        // together.
        result.httpStatus = 206;
        Q_EMIT finished(result);
        return;
    case ZipPatchResult::Outcome::FallBack:
        // Without this test a cancelled download would start over as a whole one; it ends as
        // cancelled below instead.
        if (m_cancelled)
            break;
        log(QStringLiteral("差量下载：改为下载整个汉化包，原因：") + patch.reason);
        startWhole();
        return;
    case ZipPatchResult::Outcome::Failed:
        result.error = patch.error;
        result.transient = true;
        Q_EMIT finished(result);
        return;
    case ZipPatchResult::Outcome::Cancelled:
        break;
    }
    result.error = QStringLiteral("下载已取消。");
    result.cancelled = true;
    Q_EMIT finished(result);
}

void PackageDownload::startWhole()
{
    m_whole = new Downloader(m_request.url, m_request.target, m_request.options, this);
    connect(m_whole, &Downloader::progress, this, &PackageDownload::progress);
    connect(m_whole, &Downloader::retrying, this, &PackageDownload::retrying);
    connect(m_whole, &Downloader::finished, this, [this](DownloadResult result) {
        // What the attempt at a patch cost counts too.
        result.bytesReceived += m_patchBytes;
        // For example, a patch that fell back after 300 bytes in 4 requests and a whole download
        // of 1000 bytes in 1 attempt give 1300 bytes and 5 attempts.
        result.attempts += m_patchRequests;
        Q_EMIT finished(result);
    });
    // Sent before the start, so that listeners drop the figures of a patch before new progress
    // arrives.
    Q_EMIT planned(-1, -1);
    m_whole->start();
}

void PackageDownload::cancel()
{
    // Set before the patch is told, so that patchFinished() sees it even if it is called from
    // within cancel().
    m_cancelled = true;
    if (m_patch)
        m_patch->cancel();
    else if (m_whole)
        m_whole->cancel();
}

bool PackageDownload::retryNow()
{
    if (m_patch)
        return m_patch->retryNow();
    return m_whole && m_whole->retryNow();
}

bool PackageDownload::isWaitingToRetry() const
{
    return (m_patch && m_patch->isWaitingToRetry()) || (m_whole && m_whole->isWaitingToRetry());
}

void PackageDownload::log(const QString& line) const
{
    // The callback is optional; without one the line is dropped.
    if (m_request.options.log)
        m_request.options.log(line);
}
