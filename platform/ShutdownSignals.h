#pragma once

#include <QObject>

// Turns SIGTERM, SIGINT and SIGHUP (log-off, shut-down, Ctrl+C) into a Qt signal delivered on
// the UI thread, so the program can run its ordinary close sequence instead of dying mid-step.
class ShutdownSignals : public QObject
{
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;

Q_SIGNALS:
    void shutdownRequested();

private:
    class QSocketNotifier* m_notifier = nullptr;
};
