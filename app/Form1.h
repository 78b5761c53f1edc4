#pragma once

#include "core/InstallPaths.h"
#include "core/ServerWaiting.h"
#include "core/UpdaterRecords.h"
#include "extract/HostProbe.h"
#include "install/UpdateHost.h"

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

namespace SafeInstall {
enum class Recovery;
}
class Downloader;
struct DownloadResult;
class Form3;
class InstallationOwner;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProcess;
class QPushButton;
class QTimer;
class LinkLabel;

// The main window: the start and close sequences, the version labels, the three buttons, and
// the records every other window reads (install folder, manifest, host version).
class Form1 : public QWidget, public UpdateHost
{
    Q_OBJECT
public:
    // programFolder is the folder holding the updater's own executable.
    explicit Form1(QString programFolder, QWidget* parent = nullptr);

    // The start sequence. False when the folder is no host installation (or cannot be
    // prepared): the user has been told, and the window must not be shown.
    bool load();

    // The install folder, as the disabled folder box shows it.
    QString installFolder() const;
    InstallPaths paths() const override;

    // Starts the carried extractor on one member of an archive (see ExtractorLauncher). False when
    // it could not be written out or started (told once, logged).
    bool decompress(const QString& Source, const QString& member, const QString& TARGET);

    // The shared records: written by this window's timers, read by the dialogs.
    const UpdaterRecords& records() const override { return m_records; }
    // The update server in force.
    QUrl serverBase() const override { return m_serverBase; }
    ExtractorLauncher::Launch startExtractor(const QString& source, const QString& target) override;
    ExtractorLauncher::Launch startRestore() override;
    // Forgets the host version and switches the probe on again (after an installation or restore).
    void restartHostProbe() override;
    void afterHostProbe(QObject* context, std::function<void()> then) override;
    QString writeRefusal() const override;

    // How long closing waits for a running installation before it offers to quit at once.
    void setCloseWaitLimit(int ms) { m_closeWaitMs = ms; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    // Shows a small notice and lets every running extraction end by itself; after the wait limit,
    // offers to stop it (the next start undoes a stopped installation).
    void waitForExtractors();
    void stopExtractors();
    void ownerReady(SafeInstall::Recovery recovery);
    // One notice after the start-up recovery settled an interrupted installation or restore.
    void tellRecovery(SafeInstall::Recovery recovery);
    ExtractorLauncher::Launch trashAfter(const ExtractorLauncher::Launch& launch);
    void ownerFailed();
    // A label as wide as its caption, placed in twips within its container.
    QLabel* addAutoSizeLabel(QWidget* parent, const char* name, int leftTwips, int topTwips,
                             const QString& caption, const QColor& colour = {});
    void setCaption(QLabel* label, const QString& text);

    // The probe has read the host version, or found that it cannot: whoever waits for it goes on.
    void hostProbeSettled();
    void Timer1_Timer();
    // The probe's extraction, watched to its end: what it says when the member does not come.
    ExtractorLauncher::Launch startProbeExtraction(const QString& source, const QString& member,
                                                   const QString& target);
    void watchProbeExtraction(const ExtractorLauncher::Launch& launch);
    void probeExtractionEnded(QProcess* process, quint64 run);
    void hostVersionUnreadable(HostProbe::Unreadable finding, const QString& detail);
    void Timer2_Timer();
    void Timer3_Timer();
    void manifestFetched(const DownloadResult& result);
    // The waiting texts while the manifest has not come, with word of an unreachable server.
    void showManifestWaiting();
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Label11_Click();

    const QString m_programFolder;
    const QUrl m_serverBase;
    bool m_timer1Running = false;
    Downloader* m_manifestFetch = nullptr; // the running manifest fetch, a child
    ServerWaiting m_serverWaiting;
    QElapsedTimer m_clock;
    bool m_waitingForExtractors = false;
    int m_closeWaitMs = 30000;
    InstallationOwner* m_owner = nullptr;
    QPointer<Form3> m_updateDialog; // kept while its installation runs
    UpdaterRecords m_records;
    HostProbe::FailureNotice m_probeFailureNotice;
    HostProbe::Findings m_probeFindings;
    quint64 m_probeRuns = 0;    // extractions the probe has started
    quint64 m_probeReadRun = 0; // the last one started before the version was read or the files changed
    bool m_probeJudgingAfresh = false; // the files changed since the last finding: it no longer stands
    // The context of the connections to the probe's extractions: they end with the window's
    // members, before its child processes are stopped.
    QObject m_probeWatch;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> m_afterHostProbe;
    bool m_painted = false; // the window has been seen: background work may begin

    QLabel* Image1 = nullptr;
    QLabel* Label14 = nullptr;
    QLabel* Label15 = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Text1 = nullptr;
    QPushButton* Command1 = nullptr;
    QGroupBox* Frame2 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;
    QGroupBox* Frame3 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* Label13 = nullptr;
    QGroupBox* Frame4 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* Label10 = nullptr;
    LinkLabel* Label11 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* Timer3 = nullptr;
};
