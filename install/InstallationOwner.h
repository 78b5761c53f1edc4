#pragma once

#include "core/InstallPaths.h"
#include "install/SafeInstall.h"

#include <QObject>

#include <memory>

class ExclusiveFileLock;
class FolderEmptier;
class QThread;
class QTimer;

// Makes this updater the one that may change the installation, and settles what a killed
// installation left before anything is written:
//
// 1. the updater lock (tqcn/updater.lock) is taken; while another updater holds it, this one only
//    shows and tries again every few seconds;
// 2. the recovery runs on a worker thread (thousands of files take seconds), so that the window
//    maps and paints at once; a recovery that finds the installation busy (an extractor whose
//    updater died) tries again later;
// 3. then the installation is ready for installs and restores.
//
// What an installation, a restore or the recovery has done with lies in tqcn/trash until the owner
// empties it, in the background: deleting thousands of files can take seconds.
//
// The updater lock is held until this object is gone; the system releases it if the updater dies.
class InstallationOwner : public QObject
{
    Q_OBJECT
public:
    enum class State
    {
        OtherUpdater, // another updater uses this installation
        Recovering,
        Ready,
        Failed, // the recovery could not put everything back: the updater must not go on
    };

    InstallationOwner(InstallPaths paths, QObject* parent = nullptr);
    ~InstallationOwner() override; // waits for a running recovery: it must not be cut off

    // Step 1 alone, at once: true when this updater now holds the lock.
    bool tryOwn();
    // Steps 1 to 3, the recovery in the background; the signals tell how it goes.
    void start();

    // No further tries to take the lock or to recover (closing); a running recovery still ends.
    void stopTrying();

    State state() const { return m_state; }
    bool owns() const;
    // Why nothing may be written now, for the player; empty when ready.
    QString writeRefusal() const;

    void setRetryInterval(int ms);

    // Empties tqcn/trash on a worker thread, when this updater owns the installation and it is
    // ready; what is left when the updater closes waits for the next start.
    void emptyTrash();
    // Stops emptying before anything else writes to the working folder; waits only for the entry
    // being removed. emptyTrash() goes on.
    void holdTrash();
    bool emptyingTrash() const;

Q_SIGNALS:
    void otherUpdaterFound(); // once, when start() finds another updater
    void recoveryStarted();
    void ready(SafeInstall::Recovery recovery); // Nothing, RolledBack, Completed or SetAside
    void recoveryFailed();

private:
    void retry();
    void startRecovery();
    void recoveryDone(SafeInstall::Recovery recovery);

    const InstallPaths m_paths;
    std::unique_ptr<ExclusiveFileLock> m_lock;
    QTimer* m_retry = nullptr;
    QThread* m_worker = nullptr;
    FolderEmptier* m_trash = nullptr;
    State m_state = State::OtherUpdater;
    bool m_toldOther = false;
    bool m_stopped = false;
};
