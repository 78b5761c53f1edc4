/*
 * Looks for signs that another program is using a folder, with a different test on each system.
 * Linux compares the executables and open files listed in /proc with the folder, Windows tries to
 * open one file for itself alone, and other systems answer false. What cannot be examined counts
 * as not in use, and the answer holds only for the moment of the call.
 */
#include "platform/RunningHost.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <QFile>
#include <QSet>
#include <climits>
#include <unistd.h>
#endif

namespace RunningHost {

#ifdef Q_OS_LINUX

namespace {

QString linkTarget(const QString& link)
{
    char buffer[PATH_MAX];
    const QByteArray name = QFile::encodeName(link);
    // readlink adds no terminating zero, so the returned size sets the length. A process that has
    // ended or may not be examined gives an empty string.
    const ssize_t size = ::readlink(name.constData(), buffer, sizeof buffer - 1);
    if (size <= 0)
        return {};
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(size)));
}

// The parent of a process, from /proc/<pid>/stat ("pid (name) state ppid ..."); the name may
// hold blanks and parentheses, so the fields are counted after the last ')'.
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skips the ')' and the blank after it: "42 (a) b) S 7 1" leaves "S 7 1", so field 1 is the
    // parent, 7.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool descendsFrom(qint64 pid, qint64 ancestor)
{
    // A process counts as its own descendant, which is how the caller skips this one too. The
    // depth limit ends the walk even if processes change during it.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor)
            return true;
        pid = parentOf(pid);
    }
    return false;
}

} // namespace

bool isRunningFrom(const QString& folder, const QString& lockTestFile, QString* who)
{
    Q_UNUSED(lockTestFile);
    // The links in /proc hold resolved paths, so the folder must be resolved as well; a missing
    // folder gives an empty path.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    // The closing slash keeps /opt/app from matching /opt/app2/x.
    const QString inside = canonical.endsWith(u'/') ? canonical : canonical + u'/';
    const auto within = [&](const QString& path) {
        // Linux appends " (deleted)" to the path of a removed file, which no longer lies in the
        // folder.
        return path == canonical || (path.startsWith(inside) && !path.endsWith(QStringLiteral(" (deleted)")));
    };

    const qint64 self = ::getpid();
    // The processes that started this one (a shell or file manager opened in the folder) are
    // not the program either.
    QSet<qint64> ancestors;
    for (qint64 pid = parentOf(self); pid > 1 && !ancestors.contains(pid); pid = parentOf(pid))
        ancestors.insert(pid);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || ancestors.contains(pid) || descendsFrom(pid, self))
            continue;
        const QString base = QStringLiteral("/proc/") + entry;
        QString found;
        // A working folder inside counts for nothing: a shell or file manager opened there holds
        // no file the installation replaces.
        if (within(linkTarget(base + QStringLiteral("/exe"))))
            found = QStringLiteral("程序文件");
        else {
            // QDir::System also lists links that lead to no ordinary file, such as sockets;
            // within() rejects those.
            const QStringList fds = QDir(base + QStringLiteral("/fd")).entryList(QDir::Files | QDir::System);
            for (const QString& fd : fds) {
                const QString target = linkTarget(base + QStringLiteral("/fd/") + fd);
                if (within(target)) {
                    found = QStringLiteral("打开的文件 ") + target;
                    break;
                }
            }
        }
        if (!found.isEmpty()) {
            if (who)
                *who = QStringLiteral("进程 %1（%2）").arg(pid).arg(found);
            return true;
        }
    }
    return false;
}

#elif defined(Q_OS_WIN)

bool isRunningFrom(const QString& folder, const QString& lockTestFile, QString* who)
{
    Q_UNUSED(folder);
    const std::wstring path = QDir::toNativeSeparators(lockTestFile).toStdWString();
    // Share mode 0 asks for sole use, which fails while another handle to the file is open. On
    // success the handle is closed at once, so as not to shut others out.
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    const DWORD error = GetLastError();
    // Other failures, such as a file that does not exist, say nothing about a running program and
    // count as not in use.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
        return false;
    if (who)
        *who = QStringLiteral("%1 正被其他程序使用").arg(QDir::toNativeSeparators(lockTestFile));
    return true;
}

#else

bool isRunningFrom(const QString& folder, const QString& lockTestFile, QString* who)
{
    Q_UNUSED(folder);
    Q_UNUSED(lockTestFile);
    Q_UNUSED(who);
    return false;
}

#endif

} // namespace RunningHost
