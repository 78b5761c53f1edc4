#pragma once

#include <QString>
#include <QtGlobal>

// How long the update server has kept the updater waiting for its manifest, when to ask again, and
// what the player is told meanwhile. The waiting texts show from the first request on; once a few
// attempts have failed, or the first one has gone unanswered for a while, the announcement line
// adds why (no answer, or an answer with an error) and that the updater keeps trying.
//
// Failed attempts are spaced out, 1, 2, 4, 8, 16 and then 30 s apart: a server that is down or
// overloaded is not asked every second by every player, and the updater still finds it soon once
// it is back.
class ServerWaiting
{
public:
    static constexpr int failuresBeforeTelling = 3;
    static constexpr qint64 msBeforeTelling = 10000;
    static constexpr int longestRetryDelayMs = 30000;

    enum class Failure
    {
        NoAnswer,    // no connection, a dropped one, or no answer in time
        ServerError, // the server answered, but with an error status or no usable manifest
    };
    // What a failed download of the manifest says about the server.
    static Failure failureOf(int httpStatus, bool transient);

    // Times are milliseconds on one clock of the caller's choosing.
    void attemptStartedAt(qint64 ms);
    void attemptFailed(); // a failure whose time does not matter (no pause follows)
    void attemptFailedAt(qint64 ms, Failure failure);
    void attemptSucceeded();
    // Whether the next attempt may start: at once until an attempt fails, then after the pause
    // that the number of failures in a row asks for.
    bool attemptDueAt(qint64 ms) const;
    // The pause after that many failures in a row (1 s after the first).
    static int retryDelayMs(int failuresInARow);
    bool unreachableAt(qint64 ms) const;
    Failure lastFailure() const { return m_lastFailure; }

    static QString announcementText(bool unreachable);
    // The fixed waiting text, and once told, why the manifest does not come.
    static QString announcementText(bool told, Failure failure);
    static QString versionText();
    // What the update dialog says when the manifest has not come yet.
    static QString dialogNotice(bool unreachable);
    static QString dialogNotice(bool unreachable, bool serverError);

private:
    qint64 m_firstAttemptMs = -1;
    int m_failures = 0;
    int m_failuresInARow = 0;
    qint64 m_lastFailureMs = -1;
    Failure m_lastFailure = Failure::NoAnswer;
};
