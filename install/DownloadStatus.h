#pragma once

#include "platform/TransferMeter.h"

#include <QString>

// The update dialog's two progress lines during a package download: the sizes on the first; the
// speed and time left, or the retry under way, on the second. A pause between attempts is no
// slow transfer: speed and time left are measured afresh for each attempt.
class DownloadStatus
{
public:
    // Times are milliseconds on one clock of the caller's choosing.
    void startAt(qint64 ms, qint64 already);
    // A new way of downloading begins. A patch (packageSize > 0) names on the first line how much
    // comes over the network against the whole package, and its first count holds what was in
    // place before: no speed, so the meter starts from it. The whole download (packageSize -1)
    // starts from what the part file already holds.
    void plannedAt(qint64 ms, qint64 already, qint64 packageSize);
    void progressAt(qint64 ms, qint64 received, qint64 total);
    void retrying(int attempt, int maxRetries, int delayMs);

    QString text() const;
    // "连接中断，1 秒后重试（1/3）"
    static QString retryLine(int attempt, int maxRetries, int delayMs);

private:
    TransferMeter m_meter;
    qint64 m_attemptStartMs = 0;
    qint64 m_received = 0;
    qint64 m_total = -1;
    qint64 m_patchedPackageSize = -1; // while only what changed is fetched: the whole package's size
    bool m_newAttempt = false;
    QString m_retryLine;
};
