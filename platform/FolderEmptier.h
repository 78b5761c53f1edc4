#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

// Removing files can be slow (each freed block may wait for a discard, a virus scanner may look at
// every file), so what must go is first renamed into a folder of its own and removed here later,
// away from any work that waits for it.
//
// Everything below the folder is removed; the folder itself stays. A link is removed as a link:
// nothing it points to is ever touched, so nothing outside the folder is removed. Entries that
// vanish meanwhile are no failure; entries that appear meanwhile are removed by a further pass.
// What cannot be removed is logged and left for the next time.
namespace FolderEmptying {

struct Result
{
    int removed = 0; // files, links and folders
    int failed = 0;  // left behind, each logged once
    bool stopped = false;
    double milliseconds = 0;
};

// Empties the folder on the calling thread. keepGoing is asked before every entry; false stops at
// once and leaves the rest. log receives one line per failure.
Result emptyFolder(const QString& folder, const std::function<bool()>& keepGoing,
                   const std::function<void(const QString&)>& log);

} // namespace FolderEmptying

// Empties a folder on a worker thread, one run at a time.
class FolderEmptier : public QObject
{
    Q_OBJECT
public:
    explicit FolderEmptier(QString folder, QObject* parent = nullptr);
    ~FolderEmptier() override; // stops, and waits only for the entry being removed

    // Called on the worker thread.
    void setLog(std::function<void(const QString&)> log);

    // Starts emptying; while a run is under way, another follows it, for what was put there meanwhile.
    void start();
    // Asks the run to stop before its next entry, and returns at once; the rest waits for start().
    void stop();
    // stop(), then waits for the entry being removed.
    void stopAndWait();
    bool isRunning() const { return m_worker != nullptr; }

    const QString& folder() const { return m_folder; }

Q_SIGNALS:
    void finished(const FolderEmptying::Result& result);

private:
    void workerDone();

    struct Shared
    {
        std::atomic_bool stop{false};
        std::atomic_bool again{false};
        FolderEmptying::Result result;
    };

    const QString m_folder;
    std::function<void(const QString&)> m_log;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QThread> m_worker;
    quint64 m_runs = 0;
};
