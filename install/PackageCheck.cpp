#include "install/PackageCheck.h"

#include "install/Hash.h"

#include <QMetaObject>

PackageCheck::PackageCheck(QObject* parent) : QObject(parent) {}

PackageCheck::~PackageCheck()
{
    cancel();
    join();
}

void PackageCheck::start(const QString& path)
{
    cancel();
    join();
    m_running = true;
    m_stop = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([this, path, stop = m_stop] {
        Outcome outcome;
        int shown = -1;
        const auto goOn = [&](qint64 done, qint64 total) {
            // Only whole percents go to the window: a few hundred updates for the largest file.
            const int percent = total > 0 ? int(done * 100 / total) : 100;
            if (percent != shown) {
                shown = percent;
                QMetaObject::invokeMethod(
                    this,
                    [this, percent, stop] {
                        if (!stop->load())
                            Q_EMIT progress(percent);
                    },
                    Qt::QueuedConnection);
            }
            return !stop->load();
        };
        try {
            outcome.digest = Hash::digestFile(path, Hash::CALG_MD5, goOn);
        } catch (const Hash::HashError& error) {
            outcome.missing = error.number() == Hash::FileNotFound;
            outcome.detail = QStringLiteral("%1（%2）").arg(error.message()).arg(error.number());
        }
        if (stop->load())
            return;
        // Queued to this object: when it is gone before the call runs, the call is dropped; a
        // cancel() that came meanwhile on the owner's thread drops it too.
        QMetaObject::invokeMethod(
            this,
            [this, outcome, stop] {
                if (stop->load())
                    return;
                m_running = false;
                Q_EMIT finished(outcome);
            },
            Qt::QueuedConnection);
    });
}

void PackageCheck::cancel()
{
    if (m_stop)
        m_stop->store(true);
    m_running = false;
}

void PackageCheck::join()
{
    if (m_thread.joinable())
        m_thread.join();
}
