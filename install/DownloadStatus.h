#pragma once

#include "platform/TransferMeter.h"

#include <QString>

// The update dialog's two progress lines during a package download: the sizes on the first; the
// speed and time left, or the retry under way, on the second. A pause between attempts is no
// slow transfer: speed and time left are measured afresh for each attempt. Each line is short
// enough for one line of the dialog's narrow column, so that nothing wraps mid-phrase.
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
    // A pause before the next attempt began at ms and lasts delayMs: the second line counts its
    // seconds down (textAt) and says the retry is under way once they have passed, until the
    // next attempt reports progress.
    void retryingAt(qint64 ms, int attempt, int maxRetries, int delayMs);
    // The same from the last time given to any of these calls.
    void retrying(int attempt, int maxRetries, int delayMs);
    // The player ended the pause early: the retry is under way from ms.
    void retryStartedAt(qint64 ms);

    // Whether the second line is about a retry (until the next attempt's first progress).
    bool isRetrying() const { return m_retryAttempt > 0; }
    // When the pause ends, on the caller's clock; -1 outside a retry.
    qint64 retryDueMs() const { return isRetrying() ? m_retryDueMs : -1; }
    // How long after nowMs the retry line next changes (the countdown's next second, or the end
    // of the pause); -1 when it will not change by itself. For a single-shot timer.
    qint64 msUntilRetryTextChanges(qint64 nowMs) const;

    // Both lines at nowMs; text() at the last time given.
    QString textAt(qint64 nowMs) const;
    QString text() const;
    // The second line during a retry at nowMs; empty outside a retry.
    QString retryText(qint64 nowMs) const;
    // "连接中断，4 秒后重试 1/3" with time left; "连接中断，正在重试 1/3" once none is left.
    static QString retryLine(int attempt, int maxRetries, qint64 msLeft);

private:
    TransferMeter m_meter;
    qint64 m_lastMs = 0;
    qint64 m_attemptStartMs = 0;
    qint64 m_received = 0;
    qint64 m_total = -1;
    qint64 m_patchedPackageSize = -1; // while only what changed is fetched: the whole package's size
    bool m_newAttempt = false;
    int m_retryAttempt = 0; // 0: no retry under way
    int m_maxRetries = 0;
    qint64 m_retryDueMs = 0;
};
