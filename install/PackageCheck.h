#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

// Digests one package file on a worker thread, so that the window keeps painting and taking keys
// while a large package is read. Progress and the outcome come back on the owner's thread.
class PackageCheck : public QObject
{
    Q_OBJECT
public:
    struct Outcome
    {
        QString digest;       // uppercase hexadecimal; empty when it could not be computed
        bool missing = false; // the file was not there (removed, by an antivirus for instance)
        QString detail;       // why it could not be computed, for the log
    };

    explicit PackageCheck(QObject* parent = nullptr);
    // A running digest is stopped; it ends after its current block.
    ~PackageCheck() override;
    PackageCheck(const PackageCheck&) = delete;
    PackageCheck& operator=(const PackageCheck&) = delete;

    void start(const QString& path);
    void cancel();
    bool isRunning() const { return m_running; }

Q_SIGNALS:
    void progress(int percent);
    void finished(const PackageCheck::Outcome& outcome);

private:
    void join();

    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_stop;
    bool m_running = false;
};
