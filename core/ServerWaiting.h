#pragma once

#include <QString>
#include <QtGlobal>

// How long the update server has kept the updater waiting for its manifest, and what the player is
// told meanwhile. The waiting texts show from the first request on; once a few attempts have
// failed, or the first one has gone unanswered for a while, the announcement line adds that the
// server cannot be reached and that the updater keeps trying.
class ServerWaiting
{
public:
    static constexpr int failuresBeforeTelling = 3;
    static constexpr qint64 msBeforeTelling = 10000;

    // Times are milliseconds on one clock of the caller's choosing.
    void attemptStartedAt(qint64 ms);
    void attemptFailed();
    bool unreachableAt(qint64 ms) const;

    static QString announcementText(bool unreachable);
    static QString versionText();
    // What the update dialog says when the manifest has not come yet.
    static QString dialogNotice(bool unreachable);

private:
    qint64 m_firstAttemptMs = -1;
    int m_failures = 0;
};
