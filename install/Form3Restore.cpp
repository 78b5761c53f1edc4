// The update dialog's restore: the originals back and the files the localization added away, in
// one all-or-nothing run of the carried extractor, its progress shown like an installation's.
#include "install/Form3.h"

#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "install/ExtractorReport.h"
#include "install/PackageDownload.h"
#include "install/UpdateHost.h"
#include "install/UpdateTexts.h"
#include "platform/MessageBox.h"

#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

void Form3::refreshRestoreButton()
{
    Command6->setEnabled(!m_download && !Timer1->isActive() && !Timer2->isActive() &&
                         m_host.writeRefusal().isEmpty() && SafeInstall::hasBackup(m_host.paths()));
}

// Restore: the originals back, our added files away, in one all-or-nothing step.
void Form3::Command6_Click()
{
    const InstallPaths paths = m_host.paths();
    // 1: nothing kept, nothing to do (the button should not have been enabled), or not now.
    if (refuseWriting() || !SafeInstall::hasBackup(paths)) {
        refreshRestoreButton();
        return;
    }
    // 2: say what will happen and ask.
    const SafeInstall::RestoreCounts counts = SafeInstall::restoreCounts(paths);
    if (!MessageBox::askYesNo(this, SafeInstall::restoreQuestion(counts), QStringLiteral("还原")))
        return;
    // 3: not while TerraQuill runs.
    if (!confirmNotRunning(true) || !isVisible())
        return;
    // 4: restore in the carried extractor, whose progress shows here; thousands of files take
    // seconds, and the window stays free meanwhile.
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    UpdateLog(paths.logFile()).write(QStringLiteral("还原原版：开始"));
    const ExtractorLauncher::Launch launch = m_host.startRestore();
    if (launch.outcome != ExtractorLauncher::Outcome::Started || !launch.process) {
        UpdateLog(paths.logFile()).write(QStringLiteral("还原原版：解压程序无法运行：%1").arg(launch.error));
        MessageBox::notice(this, launch.outcome == ExtractorLauncher::Outcome::WriteFailed
                                     ? UpdateTexts::extractorNotWritten()
                                     : UpdateTexts::extractorCannotRun());
        Command1->setEnabled(true);
        refreshRestoreButton();
        refreshReadyLine();
        return;
    }
    m_restorer = launch.process;
    m_restorerOutput.clear();
    showExtractorProgress({}, true);
    QProcess* process = launch.process;
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        m_restorerOutput += process->readAllStandardError();
        showExtractorProgress(m_restorerOutput, true);
    });
    connect(process, &QProcess::finished, this, [this, process] {
        m_restorerOutput += process->readAllStandardError();
        restoreFinished(ExtractorReport::text(m_restorerOutput));
    });
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

// 5: the outcome, over the main window when the dialog was closed meanwhile; the host version is
// read anew as after an installation.
void Form3::restoreFinished(const QString& report)
{
    const InstallPaths paths = m_host.paths();
    const UpdateLog log(paths.logFile());
    for (const QString& line : ExtractorReport::logLines(report))
        log.write(QStringLiteral("解压程序：") + line);
    SafeInstall::RestoreResult result = SafeInstall::restoreResultFromReport(paths, report);
    if (leftUnfinished(result.failure)) {
        settleUnfinished([this, result](SafeInstall::Failure failure) mutable {
            result.failure = failure;
            result.restored = failure == SafeInstall::Failure::None;
            showRestoreOutcome(result);
        });
        return;
    }
    showRestoreOutcome(result);
}

void Form3::showRestoreOutcome(const SafeInstall::RestoreResult& result)
{
    const InstallPaths paths = m_host.paths();
    if (result.restored) {
        forgetHostVersion();
        MessageBox::notice(messageParent(), SafeInstall::restoredNotice(result.counts));
        m_host.restartHostProbe();
    } else {
        MessageBox::noticeWithLog(messageParent(), SafeInstall::restoreFailedMessage(result.failure),
                                  paths.logFile());
    }
    ProgressBar->hide();
    Command1->setEnabled(true);
    refreshRestoreButton();
    // What is installed has changed: the line below the button says what a click does now.
    checkInstalledVersion();
    refreshReadyLine();
    // The next useful step, should the player want the localization back; never a mirror, whose
    // Enter would open a web page.
    if (isVisible())
        Command1->setFocus();
}
