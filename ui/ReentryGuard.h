#pragma once

// Marks a handler as running for as long as it lives. A timer tick that finds its handler
// already running (inside a message box, a download or the digest's yields) returns at once,
// so no tick ever runs nested inside another tick of the same timer. Qt's own event
// dispatchers hold a timer back while its previous tick runs; this makes it certain for every
// way a handler can be entered.
class ReentryGuard
{
public:
    explicit ReentryGuard(bool& running) : m_running(running), m_entered(!running) { m_running = true; }
    ~ReentryGuard()
    {
        if (m_entered)
            m_running = false;
    }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;

    // False when the handler was already running: the caller must return.
    bool entered() const { return m_entered; }

private:
    bool& m_running;
    const bool m_entered;
};
