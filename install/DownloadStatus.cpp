/*
 * Keeps the state behind a download's two progress lines and builds their text on demand. startAt
 * resets everything, and plannedAt does so through it. progressAt feeds the meter with time
 * counted from the start of the current attempt, while retryingAt marks the next report as the
 * start of a new attempt. Nothing here reads a clock: the caller passes the times, and text() uses
 * the last one stored.
 */
#include "install/DownloadStatus.h"

#include <QStringList>

void DownloadStatus::startAt(qint64 ms, qint64 already)
{
    m_lastMs = ms;
    m_attemptStartMs = ms;
    m_meter.restart(already);
    m_received = already;
    m_total = -1;
    m_patchedPackageSize = -1;
    m_newAttempt = false;
    m_retryAttempt = 0;
}

void DownloadStatus::plannedAt(qint64 ms, qint64 already, qint64 packageSize)
{
    // Must come first: startAt clears the package size and the new-attempt mark set below.
    startAt(ms, already);
    if (packageSize > 0) {
        m_patchedPackageSize = packageSize;
        m_newAttempt = true;
    }
}

void DownloadStatus::progressAt(qint64 ms, qint64 received, qint64 total)
{
    m_lastMs = ms;
    if (m_newAttempt) {
        // The first report of the next attempt: what is there now is its starting point.
        m_newAttempt = false;
        m_retryAttempt = 0;
        m_attemptStartMs = ms;
        m_meter.restart(received);
    }
    m_received = received;
    m_total = total;
    m_meter.updateAt(ms - m_attemptStartMs, received, total);
}

void DownloadStatus::retryingAt(qint64 ms, int attempt, int maxRetries, int delayMs)
{
    m_lastMs = ms;
    m_newAttempt = true;
    // At least 1, because 0 means that no retry is under way.
    m_retryAttempt = qMax(1, attempt);
    m_maxRetries = maxRetries;
    m_retryDueMs = ms + qMax(0, delayMs);
}

void DownloadStatus::retrying(int attempt, int maxRetries, int delayMs)
{
    retryingAt(m_lastMs, attempt, maxRetries, delayMs);
}

void DownloadStatus::retryStartedAt(qint64 ms)
{
    // Neither time moves the wrong way: the last time never goes back, and the due time is never
    // put off.
    m_lastMs = qMax(m_lastMs, ms);
    if (isRetrying())
        m_retryDueMs = qMin(m_retryDueMs, ms);
}

qint64 DownloadStatus::msUntilRetryTextChanges(qint64 nowMs) const
{
    if (!isRetrying() || nowMs >= m_retryDueMs)
        return -1;
    // The seconds shown are rounded up, so the text changes on whole seconds before the end.
    const qint64 left = m_retryDueMs - nowMs;
    // With 3400 ms left the line shows 4, and 400 ms later it shows 3. At exactly 3000 ms it
    // already shows 3, so the next change is a full second away.
    const qint64 overWhole = left % 1000;
    return overWhole == 0 ? 1000 : overWhole;
}

QString DownloadStatus::retryText(qint64 nowMs) const
{
    return isRetrying() ? retryLine(m_retryAttempt, m_maxRetries, m_retryDueMs - nowMs) : QString();
}

QString DownloadStatus::textAt(qint64 nowMs) const
{
    // Until the patch's first count, its share is not known yet.
    const QString sizes = m_patchedPackageSize > 0 && m_total >= 0
                              ? QStringLiteral("只需下载") + TransferMeter::compactSizeText(m_total) +
                                    QStringLiteral(" / ") +
                                    TransferMeter::compactSizeText(m_patchedPackageSize)
                              : TransferMeter::compactSizesText(m_received, m_total);
    QString second = retryText(nowMs);
    if (second.isEmpty()) {
        QStringList parts;
        // A negative speed or time left is omitted, while zero is shown. With both omitted and no
        // retry, only the sizes line remains.
        if (m_meter.bytesPerSecond() >= 0)
            parts << TransferMeter::compactSpeedText(m_meter.bytesPerSecond());
        if (m_meter.secondsLeft() >= 0)
            parts << TransferMeter::compactTimeLeftText(m_meter.secondsLeft());
        second = parts.join(u'，');
    }
    return second.isEmpty() ? sizes : sizes + u'\n' + second;
}

QString DownloadStatus::text() const
{
    return textAt(m_lastMs);
}

QString DownloadStatus::retryLine(int attempt, int maxRetries, qint64 msLeft)
{
    // The count without brackets: with them the line no longer fits one line of the dialog's column.
    if (msLeft <= 0)
        return QStringLiteral("连接中断，正在重试 %1/%2").arg(attempt).arg(maxRetries);
    // Rounded up, so 3400 ms reads as 4 seconds and the last millisecond still as 1, never 0.
    return QStringLiteral("连接中断，%1 秒后重试 %2/%3")
        .arg((msLeft + 999) / 1000)
        .arg(attempt)
        .arg(maxRetries);
}
