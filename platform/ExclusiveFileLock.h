#pragma once

#include <QString>

// An exclusive lock on a file (made when missing), held until the object is destroyed or
// release() is called. The system releases it when the holding process dies, so a crash never
// leaves a lock that blocks the next start. Two locks on one file conflict also within one process;
// programs this one starts do not inherit it. Linux: flock; Windows: LockFileEx.
class ExclusiveFileLock
{
public:
    enum class Outcome
    {
        Acquired,
        Busy,   // another holder has it
        Failed, // the file cannot be made or opened; *error says why
    };

    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Never waits.
    Outcome tryAcquire(const QString& path, QString* error = nullptr);
    bool isHeld() const;
    void release();

private:
#ifdef Q_OS_WIN
    void* m_handle = nullptr;
#else
    int m_descriptor = -1;
#endif
};
