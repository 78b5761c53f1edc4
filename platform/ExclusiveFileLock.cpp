/*
 * Keeps an exclusive lock on a file through one open handle or descriptor, with a Windows and a
 * POSIX body for the same three methods. tryAcquire() opens the file, asks for the lock without
 * waiting and stores the handle only once the lock is granted, so isHeld() needs no flag of its
 * own. release() gives the lock up and resets the member, and the destructor goes through it too.
 */
#include "platform/ExclusiveFileLock.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

ExclusiveFileLock::~ExclusiveFileLock()
{
    release();
}

#ifdef Q_OS_WIN

bool ExclusiveFileLock::isHeld() const
{
    return m_handle != nullptr;
}

void ExclusiveFileLock::release()
{
    // Makes a second call harmless, which the destructor and tryAcquire() rely on: both call this
    // whether or not a lock is held.
    if (!m_handle)
        return;
    OVERLAPPED overlapped{};
    // The range must match the one locked in tryAcquire(): one byte at offset 0, the offset coming
    // from the zeroed OVERLAPPED.
    UnlockFileEx(m_handle, 0, 1, 0, &overlapped);
    CloseHandle(m_handle);
    m_handle = nullptr;
}

ExclusiveFileLock::Outcome ExclusiveFileLock::tryAcquire(const QString& path, QString* error)
{
    // An earlier lock goes first, even when the new attempt then ends in Busy or Failed: the
    // object holds nothing after either.
    release();
    const std::wstring name = QString(path).replace(u'/', u'\\').toStdWString();
    // Shared opening, so that a second updater can open it and find it locked; not inherited.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null; returning here keeps that
    // value out of m_handle, where isHeld() would take it for a lock.
    if (handle == INVALID_HANDLE_VALUE) {
        if (error)
            *error = QStringLiteral("CreateFileW failed with %1").arg(GetLastError());
        return Outcome::Failed;
    }
    OVERLAPPED overlapped{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
        // Read before CloseHandle, which may overwrite the thread's last error.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)
            return Outcome::Busy;
        if (error)
            *error = QStringLiteral("LockFileEx failed with %1").arg(code);
        return Outcome::Failed;
    }
    m_handle = handle;
    return Outcome::Acquired;
}

#else

bool ExclusiveFileLock::isHeld() const
{
    return m_descriptor >= 0;
}

void ExclusiveFileLock::release()
{
    if (m_descriptor < 0)
        return;
    ::close(m_descriptor);
    // Back to -1, since 0 is a valid descriptor; a stale number could later belong to another open
    // file, which a second release() would close.
    m_descriptor = -1;
}

ExclusiveFileLock::Outcome ExclusiveFileLock::tryAcquire(const QString& path, QString* error)
{
    // Needed also for the same path: the old descriptor's lock would conflict with the new one and
    // give Busy.
    release();
    // flock belongs to the open file: a second lock in this process conflicts too, and
    // close-on-exec keeps it from the programs this one starts.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return Outcome::Failed;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // close() may change errno, so it is saved for the comparison and the message below.
        const int code = errno;
        ::close(descriptor);
        if (code == EWOULDBLOCK)
            return Outcome::Busy;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        return Outcome::Failed;
    }
    m_descriptor = descriptor;
    return Outcome::Acquired;
}

#endif
