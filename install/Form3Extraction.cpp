// The update dialog's installation: the carried extractor over the install folder, its progress,
// the recovery when it stops half-way, and the check of the installed core library.
#include "install/Form3.h"

#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "install/ExtractorReport.h"
#include "install/Hash.h"
#include "install/PackageDownload.h"
#include "install/UpdateHost.h"
#include "install/UpdateSteps.h"
#include "install/UpdateTexts.h"
#include "manifest/UpdateServer.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"
#include "ui/ReentryGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

// Installation check.
void Form3::Timer2_Timer()
{
    const ReentryGuard guard(m_timer2Running);
    // The core library is judged once the extractor has ended: it may be written long before the
    // extractor is done with the rest, or fails on it, and digesting it meanwhile only slows the
    // installation down. Until then the caption says the installation runs.
    if (!guard.entered() || m_settling || !m_extractorEnded)
        return;
    setCaption(QStringLiteral("正在校验汉化.."));
    ProgressBar->setRange(0, 0);
    setProgress(UpdateTexts::confirmingInstallation());
    const ManifestRecord& m = m_host.records().manifest;
    const InstallPaths paths = m_host.paths();
    QString digest;
    QString digestError;
    try {
        digest = Hash::HashFile(paths.coreLibrary(), Hash::CALG_MD5);
    } catch (const Hash::HashError& error) {
        digestError = QStringLiteral("%1（错误 %2）").arg(error.message()).arg(error.number());
    }
    // Closed meanwhile, the dialog still sees its installation to the end: the outcome is logged
    // and shown over the main window.

    const bool matches = digestError.isEmpty() && UpdateSteps::digestsMatch(digest, m.tq_cn_md5_2);
    const UpdateLog log(paths.logFile());
    if (digestError.isEmpty())
        log.write(QStringLiteral("TQCore.jar 校验：MD5 %1，应为 %2").arg(digest, m.tq_cn_md5_2));
    else
        log.write(QStringLiteral("TQCore.jar 校验：无法计算：%1").arg(digestError));
    // An extractor that ended without saying how and left no journal either changed nothing or
    // finished (its work is all or nothing): the core library tells which, when this package
    // changes it.
    const bool endedUnsaid = m_extractorFailed && m_extractorFailure == SafeInstall::Failure::Other;
    const bool coreChanged =
        digestError.isEmpty() && !m_coreDigestBefore.isEmpty() && digest != m_coreDigestBefore;
    if (endedUnsaid && matches && coreChanged) {
        log.write(QStringLiteral(
            "解压程序没有说明结果就结束了，但没有留下未完成的记录，核心库已是新版本：安装已完成"));
        m_extractorFailed = false;
    }
    if (matches && !m_extractorFailed) {
        Timer2->stop();
        UpdateLog(paths.logFile()).write(QStringLiteral("汉化安装成功"));
        forgetHostVersion();
        MessageBox::notice(messageParent(), QStringLiteral("TQ汉化安装成功！"));
        m_host.restartHostProbe();
        accept();
        return;
    }

    Timer2->stop();
    QString text;
    if (m_extractorFailed && m_extractorFailure == SafeInstall::Failure::Damaged) {
        // The digest matched, so this is the server's copy: it is not offered again.
        const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
        const QString kept = UpdateSteps::setAsidePackage(package, QStringLiteral("damaged"));
        UpdateLog(paths.logFile())
            .write(QStringLiteral("汉化包与更新记录相符却无法解压：服务器上的汉化包已损坏，文件留在 %1")
                       .arg(QDir::toNativeSeparators(kept.isEmpty() ? package : kept)));
        rememberBadPackage(BadPackage::Kind::Damaged, kept);
    }
    // "Nothing changed" only when the core library shows it: unchanged, and not already this
    // package's before.
    if (endedUnsaid && (coreChanged || matches || !digestError.isEmpty() || m_coreDigestBefore.isEmpty()))
        text = UpdateTexts::extractorEndedUnsaid();
    else if (m_extractorFailed)
        text = SafeInstall::failureMessage(m_extractorFailure);
    else if (!digestError.isEmpty())
        text = QStringLiteral("汉化已安装，但无法读取 TQCore.jar 来确认安装结果。\r\n\r\n"
                              "请关闭TerraQuill后重试，或使用下方的手动载点。");
    else
        text = QStringLiteral("汉化已安装，但安装后的 TQCore.jar 与汉化包说明的不一致，"
                              "汉化可能不适用于这个TerraQuill版本。\r\n\r\n"
                              "可点击“还原原版”恢复原来的文件，或使用下方的手动载点。");
    // Whatever the outcome, the host's files may have changed: the version is read anew.
    forgetHostVersion();
    UpdateLog(paths.logFile()).write(QStringLiteral("汉化安装未成功：") + text);
    MessageBox::noticeWithLog(messageParent(), text, paths.logFile());
    m_host.restartHostProbe();
    backToReady();
}

bool Form3::decompress(const QString& Source, const QString& TARGET)
{
    m_extractorEnded = false;
    m_extractorFailed = false;
    m_extractorFailure = SafeInstall::Failure::None;
    UpdateLog(m_host.paths().logFile())
        .write(QStringLiteral("解压程序启动：%1（%2=%3）")
                   .arg(ExtractorLauncher::commandLine(m_host.paths().extractorFile(), Source, std::nullopt,
                                                       TARGET),
                        ExtractorLauncher::workFolderVariable(),
                        QDir::toNativeSeparators(m_host.paths().workingFolder())));
    // The process belongs to the host, so it finishes even when this dialog is closed.
    const ExtractorLauncher::Launch launch = m_host.startExtractor(Source, TARGET);
    switch (launch.outcome) {
    case ExtractorLauncher::Outcome::Started:
        break;
    case ExtractorLauncher::Outcome::SourceMissing:
        UpdateLog(m_host.paths().logFile())
            .write(QStringLiteral("汉化包在解压前消失：%1").arg(QDir::toNativeSeparators(Source)));
        MessageBox::notice(this, UpdateTexts::checkFailed(true));
        return false;
    case ExtractorLauncher::Outcome::WriteFailed:
        UpdateLog(m_host.paths().logFile()).write(QStringLiteral("解压程序无法写出：%1").arg(launch.error));
        MessageBox::notice(this, UpdateTexts::extractorNotWritten());
        return false;
    case ExtractorLauncher::Outcome::StartFailed:
        UpdateLog(m_host.paths().logFile()).write(QStringLiteral("解压程序无法运行：%1").arg(launch.error));
        MessageBox::notice(this, UpdateTexts::extractorCannotRun());
        return false;
    }

    m_extractor = launch.process;
    m_extractorOutput.clear();
    if (m_extractor) {
        QProcess* process = launch.process;
        connect(process, &QProcess::readyReadStandardError, this, [this, process] {
            m_extractorOutput += process->readAllStandardError();
            showExtractorProgress(m_extractorOutput, false);
        });
        connect(process, &QProcess::finished, this,
                [this, process](int exitCode, QProcess::ExitStatus status) {
                    m_extractorOutput += process->readAllStandardError();
                    extractorFinished(exitCode, status == QProcess::CrashExit,
                                      ExtractorReport::text(m_extractorOutput));
                });
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
    }
    return true;
}

void Form3::extractorFinished(int exitCode, bool crashed, const QString& errors)
{
    m_extractorEnded = true;
    const UpdateLog log(m_host.paths().logFile());
    log.write(crashed ? QStringLiteral("解压程序结束：意外退出")
                      : QStringLiteral("解压程序结束：退出码 %1").arg(exitCode));
    for (const QString& line : ExtractorReport::logLines(errors)) {
        // The result line is for this program, not for a reader: the exit status above says the same.
        if (SafeInstall::failureFromReport(line) == SafeInstall::Failure::Other)
            log.write(QStringLiteral("解压程序：") + line);
    }
    if (crashed || exitCode != 0) {
        m_extractorFailed = true;
        m_extractorFailure = SafeInstall::failureFromReport(errors);
        if (leftUnfinished(m_extractorFailure)) {
            settleUnfinished([this](SafeInstall::Failure failure) {
                m_extractorFailure = failure;
                m_extractorFailed = failure != SafeInstall::Failure::None;
                Timer2_Timer();
            });
            return;
        }
    }
    // The check follows at once, not at the timer's next tick (after this handler has returned).
    QTimer::singleShot(0, this, [this] {
        if (Timer2->isActive())
            Timer2_Timer();
    });
}

// An extractor that said it stopped half-way, or ended without saying how and left its journal.
bool Form3::leftUnfinished(SafeInstall::Failure failure) const
{
    return failure == SafeInstall::Failure::Unfinished ||
           (failure == SafeInstall::Failure::Other && SafeInstall::interrupted(m_host.paths()));
}

// Nothing true can be said of the game's files before the recovery has finished or undone what the
// extractor left; it runs at once, off this thread, as at the next start.
void Form3::settleUnfinished(std::function<void(SafeInstall::Failure)> then)
{
    m_settling = true;
    UpdateLog(m_host.paths().logFile()).write(QStringLiteral("解压程序没有做完：立即恢复"));
    ProgressBar->setRange(0, 0);
    ProgressBar->show();
    setProgress(QStringLiteral("正在恢复没有完成的改动……"));
    SafeInstall::recoverInBackground(m_host.paths(), this,
                                     [this, then = std::move(then)](SafeInstall::Recovery recovery) {
                                         m_settling = false;
                                         then(SafeInstall::afterRecovery(recovery));
                                     });
}
