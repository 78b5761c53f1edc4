#include "install/DownloadStatus.h"

#include "install/UpdateSteps.h"

void DownloadStatus::startAt(qint64 ms, qint64 already)
{
    m_attemptStartMs = ms;
    m_meter.restart(already);
    m_received = already;
    m_total = -1;
    m_patchedPackageSize = -1;
    m_newAttempt = false;
    m_retryLine.clear();
}

void DownloadStatus::plannedAt(qint64 ms, qint64 already, qint64 packageSize)
{
    startAt(ms, already);
    if (packageSize > 0) {
        m_patchedPackageSize = packageSize;
        m_newAttempt = true;
    }
}

void DownloadStatus::progressAt(qint64 ms, qint64 received, qint64 total)
{
    if (m_newAttempt) {
        // The first report of the next attempt: what is there now is its starting point.
        m_newAttempt = false;
        m_retryLine.clear();
        m_attemptStartMs = ms;
        m_meter.restart(received);
    }
    m_received = received;
    m_total = total;
    m_meter.updateAt(ms - m_attemptStartMs, received, total);
}

void DownloadStatus::retrying(int attempt, int maxRetries, int delayMs)
{
    m_newAttempt = true;
    m_retryLine = retryLine(attempt, maxRetries, delayMs);
}

QString DownloadStatus::text() const
{
    const QString sizes = m_patchedPackageSize > 0 ? UpdateSteps::patchProgress(m_total, m_patchedPackageSize)
                                                   : TransferMeter::text(m_received, m_total, -1, -1);
    QString second = m_retryLine;
    if (second.isEmpty()) {
        QStringList parts;
        if (m_meter.bytesPerSecond() >= 0)
            parts << TransferMeter::speedText(m_meter.bytesPerSecond());
        if (m_meter.secondsLeft() >= 0)
            parts << TransferMeter::timeLeftText(m_meter.secondsLeft());
        second = parts.join(QStringLiteral(" · "));
    }
    return second.isEmpty() ? sizes : sizes + u'\n' + second;
}

QString DownloadStatus::retryLine(int attempt, int maxRetries, int delayMs)
{
    const int seconds = qMax(1, (delayMs + 999) / 1000);
    return QStringLiteral("连接中断，%1 秒后重试（%2/%3）").arg(seconds).arg(attempt).arg(maxRetries);
}
