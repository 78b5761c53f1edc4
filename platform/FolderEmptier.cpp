#include "platform/FolderEmptier.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace FolderEmptying {

namespace {

// A pass over a folder that has more to remove after this many is given up for this run: entries
// keep appearing faster than they go.
constexpr int maxPasses = 4;

enum class Outcome
{
    Gone,
    Failed,
    Stopped,
};

bool isLink(const QFileInfo& info)
{
#ifdef Q_OS_WIN
    // Any reparse point: symbolic links and junctions, and those QFileInfo does not know (Wine's
    // links of the host among them). Removing one leaves its target alone; descending would not.
    const DWORD attributes = GetFileAttributesW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(info.filePath()).utf16()));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true;
#endif
    return info.isSymLink() || info.isJunction();
}

// Exists as an entry, a dangling link included.
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || isLink(info);
}

class Emptying
{
public:
    Emptying(const std::function<bool()>& keepGoing, const std::function<void(const QString&)>& log)
        : m_keepGoing(keepGoing), m_log(log)
    {}

    Outcome removeEntry(const QString& path)
    {
        if (!m_keepGoing())
            return Outcome::Stopped;
        const QFileInfo info(path);
        if (!info.exists() && !isLink(info))
            return Outcome::Gone; // removed meanwhile by someone else
        if (info.isDir() && !isLink(info))
            return removeFolder(path, info);
        return removeFile(path, isLink(info));
    }

    // The entries directly below folder, as they are now.
    static QStringList entries(const QString& folder)
    {
        const QDir dir(folder);
        const QStringList names = dir.entryList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
        QStringList paths;
        paths.reserve(names.size());
        for (const QString& name : names)
            paths << dir.filePath(name);
        return paths;
    }

    Result result;

private:
    Outcome removeFile(const QString& path, bool link)
    {
        QFile file(path);
        if (file.remove() || (link && QDir().rmdir(path))) {
            ++result.removed;
            return Outcome::Gone;
        }
        // Read-only files cannot be deleted on Windows; the mode of a link is its target's.
        if (!link) {
            QFile::setPermissions(path, QFile::permissions(path) | QFile::WriteOwner | QFile::WriteUser);
            if (QFile::remove(path)) {
                ++result.removed;
                return Outcome::Gone;
            }
        }
        if (!present(path))
            return Outcome::Gone;
        fail(path, file.errorString());
        return Outcome::Failed;
    }

    Outcome removeFolder(const QString& path, const QFileInfo& info)
    {
        // Without write and search permission nothing below it can be removed (a member extracted
        // with a restrictive mode); the folder is on its way out anyway.
        if (!info.isWritable() || !info.isExecutable()) {
            QFile::setPermissions(path, info.permissions() | QFile::ReadOwner | QFile::WriteOwner |
                                            QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
                                            QFile::ExeUser);
        }
        bool childFailed = false;
        QStringList failedHere;
        for (int pass = 0; pass < maxPasses; ++pass) {
            bool any = false;
            for (const QString& child : entries(path)) {
                if (failedHere.contains(child))
                    continue;
                any = true;
                switch (removeEntry(child)) {
                case Outcome::Stopped:
                    return Outcome::Stopped;
                case Outcome::Failed:
                    childFailed = true;
                    failedHere << child;
                    break;
                case Outcome::Gone:
                    break;
                }
            }
            if (QDir().rmdir(path)) {
                ++result.removed;
                return Outcome::Gone;
            }
            if (!present(path))
                return Outcome::Gone;
            if (!any)
                break; // nothing new appeared: it stays for a reason of its own
        }
        // A folder left because something in it failed is no failure of its own: that one is logged.
        if (!childFailed)
            fail(path, QStringLiteral("文件夹无法删除"));
        return Outcome::Failed;
    }

    void fail(const QString& path, const QString& why)
    {
        ++result.failed;
        if (m_log)
            m_log(QStringLiteral("无法删除 %1：%2").arg(QDir::toNativeSeparators(path), why));
    }

    const std::function<bool()>& m_keepGoing;
    const std::function<void(const QString&)>& m_log;
};

} // namespace

Result emptyFolder(const QString& folder, const std::function<bool()>& keepGoing,
                   const std::function<void(const QString&)>& log)
{
    QElapsedTimer clock;
    clock.start();
    Emptying emptying(keepGoing, log);
    const QFileInfo top(folder);
    if (isLink(top)) {
        // Never through a link: what it points to is not ours to empty.
        if (log)
            log(QStringLiteral("%1 是一个链接，不清空它指向的内容").arg(QDir::toNativeSeparators(folder)));
        emptying.result.failed = 1;
    } else if (top.isDir()) {
        QStringList failed;
        for (int pass = 0; pass < maxPasses; ++pass) {
            const int removedBefore = emptying.result.removed;
            bool any = false;
            for (const QString& entry : Emptying::entries(folder)) {
                if (failed.contains(entry))
                    continue;
                any = true;
                const Outcome outcome = emptying.removeEntry(entry);
                if (outcome == Outcome::Stopped) {
                    emptying.result.stopped = true;
                    break;
                }
                if (outcome == Outcome::Failed)
                    failed << entry;
            }
            if (emptying.result.stopped || !any || emptying.result.removed == removedBefore)
                break;
        }
    }
    emptying.result.milliseconds = clock.nsecsElapsed() / 1e6;
    return emptying.result;
}

} // namespace FolderEmptying

FolderEmptier::FolderEmptier(QString folder, QObject* parent)
    : QObject(parent), m_folder(std::move(folder)), m_shared(std::make_shared<Shared>())
{}

FolderEmptier::~FolderEmptier()
{
    stopAndWait();
}

void FolderEmptier::setLog(std::function<void(const QString&)> log)
{
    m_log = std::move(log);
}

void FolderEmptier::start()
{
    if (m_worker) {
        m_shared->again = true;
        return;
    }
    m_shared->stop = false;
    m_shared->again = false;
    // The worker keeps its own share of the state: nothing of this object is touched from there.
    m_worker.reset(QThread::create([shared = m_shared, folder = m_folder, log = m_log] {
        const std::function<bool()> keepGoing = [&shared] { return !shared->stop; };
        FolderEmptying::Result total;
        do {
            shared->again = false;
            const FolderEmptying::Result run = FolderEmptying::emptyFolder(folder, keepGoing, log);
            total.removed += run.removed;
            total.failed = run.failed; // what is left now
            total.stopped = run.stopped;
            total.milliseconds += run.milliseconds;
        } while (shared->again && !shared->stop);
        shared->result = total;
    }));
    m_worker->setObjectName(QStringLiteral("FolderEmptier"));
    // A run waited for in stopAndWait() may still have its end queued here: only the latest counts.
    const quint64 run = ++m_runs;
    connect(m_worker.get(), &QThread::finished, this, [this, run] {
        if (run == m_runs)
            workerDone();
    });
    m_worker->start(QThread::LowPriority);
}

void FolderEmptier::stop()
{
    m_shared->stop = true;
}

void FolderEmptier::stopAndWait()
{
    stop();
    if (m_worker) {
        m_worker->wait();
        m_worker.reset();
        ++m_runs;
    }
}

void FolderEmptier::workerDone()
{
    if (!m_worker)
        return; // already waited for
    m_worker->wait();
    m_worker.reset();
    const FolderEmptying::Result result = m_shared->result;
    const bool again = m_shared->again && !m_shared->stop;
    emit finished(result);
    // Asked for again after the worker's last look: another run.
    if (again)
        start();
}
