#pragma once

#include "install/BadPackage.h"
#include "install/DownloadStatus.h"
#include "install/PackageCheck.h"
#include "install/SafeInstall.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>

#include <functional>

class PackageDownload;
class ServerFileProbe;
struct ServerFileFacts;
class UpdateHost;
struct DownloadResult;
class QGroupBox;
class QLabel;
class QProcess;
class QProgressBar;
class QPushButton;
class QTimer;

// The localization update dialog: one button downloads, verifies and installs the package from
// the update server; four buttons open manual download pages.
class Form3 : public QDialog
{
    Q_OBJECT
public:
    Form3(UpdateHost& host, QWidget* parent);

    // Starts the carried extractor on the whole archive. False when it could not be started
    // (the user has been told).
    bool decompress(const QString& Source, const QString& TARGET);

    // A download, a package check or an installation runs: the dialog must be kept, and shown
    // again rather than a second one, until it ends.
    bool isBusy() const;
    // The progress line as it reads now (shown again while the program waits to close).
    QString progressText() const;

Q_SIGNALS:
    // Each caption and enabled state the download button takes, and each text of the progress line,
    // as they change: the close sequence shows the progress, and every phase can be followed from
    // outside, however short it is.
    void captionChanged(const QString& caption, bool enabled);
    void progressChanged(const QString& text);

protected:
    void done(int result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Command1_Click();
    // The click's steps; with waitForHostProbe, a host version being read anew is waited for first.
    void startInstall(bool waitForHostProbe);
    void waitForHostProbe();
    void fetchOrCheck(const QString& package);
    QUrl packageAddress() const;
    void learnPackageSize();
    void rememberBadPackage(BadPackage::Kind kind, const QString& keptFile);
    void askWhetherServerPackageChanged(const QString& package, const BadPackage::Record& judged);
    void serverPackageAnswered(const QString& package, const BadPackage::Record& judged,
                               const ServerFileFacts& facts);
    void Timer1_Timer();
    void Timer2_Timer();
    void Command6_Click();
    void openMirror(const QString& address);

    void setCaption(const QString& caption);
    void setProgress(const QString& text);
    bool checkManifest();
    // The line below the download button while it waits for a click; a note on how the last attempt
    // ended takes its place until the next click.
    void refreshReadyLine();
    void showReadyNote(const QString& note);
    bool isWaitingForClick() const;
    void checkInstalledVersion();
    void installedChecked(const PackageCheck::Outcome& outcome);
    void startDownload(const QString& package);
    void setDownloading(bool downloading);
    void showDownloadProgress(qint64 received, qint64 total);
    void showRetry(int attempt, int maxRetries, int delayMs);
    void tickRetryCountdown();
    void retryNow();
    void endRetryWait();
    void downloadFinished(const DownloadResult& result);
    void packageReady();
    void packageChecked(const PackageCheck::Outcome& outcome);
    void packageMismatch(const QString& package, const QString& digest);
    void backToReady();
    void extractorFinished(int exitCode, bool crashed, const QString& errors);
    void showExtractorProgress(const QByteArray& output, bool restoring);
    void restoreFinished(const QString& report);
    void showRestoreOutcome(const SafeInstall::RestoreResult& result);
    bool leftUnfinished(SafeInstall::Failure failure) const;
    void settleUnfinished(std::function<void(SafeInstall::Failure)> then);
    // Asks until TerraQuill no longer runs from the install folder; false when the player cancels
    // (then the progress line says so).
    bool confirmNotRunning(bool restoring);
    // After an attempt that may have changed the host's files: the probe reads the version again.
    void forgetHostVersion();
    void refreshRestoreButton();
    // Takes the buttons that write away while the host says nothing may be written, and gives
    // them back once it may. True when writing is refused now.
    bool refuseWriting();
    QWidget* messageParent();

    UpdateHost& m_host;
    bool m_timer1Running = false;
    bool m_waitingForProbe = false;
    int m_probeWait = 0; // which wait for the host probe counts; a later one makes earlier ones void
    bool m_timer2Running = false;

    // The package download while it runs (a child); the dialog takes no other input meanwhile.
    QPointer<PackageDownload> m_download;
    QString m_downloadTarget;
    DownloadStatus m_status;
    QElapsedTimer m_clock;

    // The package check, run off the window's thread; one digest per package file.
    PackageCheck* m_check = nullptr;
    // The digest of the installed core library, off the window's thread: whether the offered
    // localization is installed already.
    PackageCheck* m_installedCheck = nullptr;
    bool m_latestInstalled = false;
    qint64 m_packageSize = -1; // the package's size on the server, once known
    bool m_sizeAsked = false;  // the package's size has been asked of the server
    // Asks whether the server still serves the package that proved bad; the dialog waits for it.
    QPointer<ServerFileProbe> m_badPackageProbe;
    QString m_readyNote;
    QTimer* m_readyRefresh = nullptr; // while the manifest is on its way
    // The wrong digest of the package checked before in this attempt: one more download from
    // scratch tells a server whose package and record disagree from a damaged download.
    QString m_mismatchDigest;

    // The extractor of the running installation, and how it ended.
    QPointer<QProcess> m_extractor;
    bool m_extractorEnded = false;
    bool m_extractorFailed = false;
    QString m_coreDigestBefore; // the core library's digest before the extractor started
    SafeInstall::Failure m_extractorFailure = SafeInstall::Failure::None;
    bool m_installing = false;
    bool m_settling = false;       // the recovery after an extractor that stopped half-way runs
    QByteArray m_extractorOutput;  // standard error so far: progress, steps, result
    QPointer<QProcess> m_restorer; // the extractor putting the originals back
    QByteArray m_restorerOutput;
    QTimer* m_refusalCheck = nullptr;

    QGroupBox* Frame1 = nullptr;
    QPushButton* Command1 = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QPushButton* CancelButton = nullptr;
    QPushButton* RetryNowButton = nullptr;
    QTimer* m_retryCountdown = nullptr;
    QLabel* ProgressLabel = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QGroupBox* Frame2 = nullptr;
    QPushButton* Command2 = nullptr;
    QPushButton* Command3 = nullptr;
    QPushButton* Command4 = nullptr;
    QPushButton* Command5 = nullptr;
    QGroupBox* Frame3 = nullptr;
    QPushButton* Command6 = nullptr;
};
