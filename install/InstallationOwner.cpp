/*
 * Works as a small state machine: retry() takes the lock, startRecovery() hands the recovery to a
 * worker thread, and recoveryDone() turns its result into a state and a signal. A single-shot
 * timer leads back into retry() when the lock is not to be had or the recovery ends Busy. m_state
 * decides what writeRefusal() answers and whether emptyTrash() acts. Once stopTrying() has set
 * m_stopped it stays set, and both retry() and emptyTrash() return at once.
 */
#include "install/InstallationOwner.h"

#include "core/UpdateLog.h"
#include "platform/ExclusiveFileLock.h"
#include "platform/FolderEmptier.h"

#include <QFileInfo>

#include <QThread>
#include <QTimer>

InstallationOwner::InstallationOwner(InstallPaths paths, QObject* parent)
    : QObject(parent), m_paths(std::move(paths)), m_lock(std::make_unique<ExclusiveFileLock>()),
      m_retry(new QTimer(this)), m_trash(new FolderEmptier(m_paths.trashFolder(), this))
{
    // The callback carries its own UpdateLog and uses no member of this object.
    m_trash->setLog([log = UpdateLog(m_paths.logFile())](const QString& line) {
        log.write(QStringLiteral("清空回收文件夹：") + line);
    });
    connect(m_trash, &FolderEmptier::finished, this, [this](const FolderEmptying::Result& result) {
        // A round that neither removed nor failed on anything leaves no line in the log.
        if (result.removed == 0 && result.failed == 0)
            return;
        QString line = QStringLiteral("清空回收文件夹 tqcn/trash：删除 %1 项，用时 %2 毫秒")
                           .arg(result.removed)
                           .arg(qRound(result.milliseconds));
        if (result.failed > 0)
            line += QStringLiteral("；%1 项未能删除，下次启动时再试").arg(result.failed);
        if (result.stopped)
            line += QStringLiteral("；已中断，其余的下次再删");
        UpdateLog(m_paths.logFile()).write(line);
    });
    m_retry->setObjectName(QStringLiteral("InstallationOwnerRetry"));
    // A repeating timer would call retry() again during a recovery and start a second worker; this
    // one has to be armed anew after each try.
    m_retry->setSingleShot(true);
    m_retry->setInterval(2000);
    connect(m_retry, &QTimer::timeout, this, &InstallationOwner::retry);
}

InstallationOwner::~InstallationOwner()
{
    // Set only from startRecovery() until the finished handler has run. A QThread must not be
    // deleted while it runs, hence the wait.
    if (m_worker) {
        m_worker->wait();
        delete m_worker;
    }
}

void InstallationOwner::setRetryInterval(int ms)
{
    m_retry->setInterval(ms);
}

bool InstallationOwner::owns() const
{
    return m_lock->isHeld();
}

bool InstallationOwner::tryOwn()
{
    if (m_lock->isHeld())
        return true;
    QString error;
    switch (m_lock->tryAcquire(m_paths.updaterLockFile(), &error)) {
    case ExclusiveFileLock::Outcome::Acquired:
        return true;
    case ExclusiveFileLock::Outcome::Busy:
        return false;
    case ExclusiveFileLock::Outcome::Failed:
        break;
    }
    // A lock that cannot even be made says nothing about other updaters; the installation's own
    // lock, which every install and restore takes, still keeps writers apart.
    UpdateLog(m_paths.logFile())
        .write(QStringLiteral("无法建立更新程序锁 %1：%2").arg(m_paths.updaterLockFile(), error));
    return false;
}

void InstallationOwner::start()
{
    // After Failed a further call runs the recovery again; the lock is still held by then.
    if (m_state == State::Recovering || m_state == State::Ready)
        return;
    retry();
}

void InstallationOwner::stopTrying()
{
    // Stopping the timer alone is not enough: a recovery that ends Busy later arms it again, and
    // retry() then returns at this flag.
    m_stopped = true;
    m_retry->stop();
    // Closing waits for nothing here: the rest of the trash is emptied at the next start.
    m_trash->stop();
}

void InstallationOwner::emptyTrash()
{
    if (m_stopped || m_state != State::Ready || !owns())
        return;
    // Only a real folder is emptied (never one a link stands for); a missing one needs no thread.
    if (!QFileInfo(m_paths.trashFolder()).isDir())
        return;
    m_trash->start();
}

void InstallationOwner::holdTrash()
{
    // Blocks the calling thread, where stopTrying() only asks for the stop.
    m_trash->stopAndWait();
}

bool InstallationOwner::emptyingTrash() const
{
    return m_trash->isRunning();
}

void InstallationOwner::retry()
{
    if (m_stopped)
        return;
    if (!tryOwn()) {
        m_state = State::OtherUpdater;
        // The tries go on every two seconds by default, but the log line and the signal come once
        // in this object's life.
        if (!m_toldOther) {
            m_toldOther = true;
            UpdateLog(m_paths.logFile())
                .write(QStringLiteral("另一个更新程序正在使用这个文件夹：只显示，不写入"));
            emit otherUpdaterFound();
        }
        m_retry->start();
        return;
    }
    startRecovery();
}

void InstallationOwner::startRecovery()
{
    m_state = State::Recovering;
    emit recoveryStarted();
    // Written by the worker and read only after its thread has ended, so it needs no lock.
    auto result = std::make_shared<SafeInstall::Recovery>(SafeInstall::Recovery::Failed);
    m_worker = QThread::create([paths = m_paths, result] { *result = SafeInstall::recover(paths); });
    connect(m_worker, &QThread::finished, this, [this, result] {
        // Cleared before recoveryDone(), whose slots may start the next round and store a new
        // worker here.
        m_worker->deleteLater();
        m_worker = nullptr;
        recoveryDone(*result);
    });
    m_worker->start();
}

void InstallationOwner::recoveryDone(SafeInstall::Recovery recovery)
{
    switch (recovery) {
    // The state stays Recovering during the pause, so writing is still refused and start() does
    // nothing.
    case SafeInstall::Recovery::Busy:
        // An extractor still works on the installation (its updater gone): wait for it.
        m_retry->start();
        return;
    case SafeInstall::Recovery::Failed:
        m_state = State::Failed;
        emit recoveryFailed();
        return;
    default:
        // Set before the signal, so that a slot calling emptyTrash() or writeRefusal() already
        // finds Ready.
        m_state = State::Ready;
        emit ready(recovery);
        return;
    }
}

QString InstallationOwner::writeRefusal() const
{
    // OtherUpdater is also the initial state, so writing is refused from construction on, even
    // before start().
    switch (m_state) {
    case State::OtherUpdater:
        return QStringLiteral("另一个汉化更新程序正在使用这个TerraQuill文件夹，它关闭之前不能安装或还原。");
    case State::Recovering:
        return QStringLiteral("正在恢复上次未完成的安装……请稍候。");
    case State::Failed:
        return QStringLiteral("上次未完成的安装无法恢复，不能安装或还原。请重新启动本程序。");
    case State::Ready:
        break;
    }
    return {};
}
