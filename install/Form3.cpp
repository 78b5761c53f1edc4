#include "install/Form3.h"

#include "core/ServerWaiting.h"
#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "install/ExtractorReport.h"
#include "install/Hash.h"
#include "install/PackageDownload.h"
#include "install/UpdateHost.h"
#include "install/UpdateSteps.h"
#include "install/UpdateTexts.h"
#include "manifest/UpdateServer.h"
#include "platform/Browser.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"
#include "platform/RunningHost.h"
#include "ui/Fonts.h"
#include "ui/ReentryGuard.h"
#include "ui/Twips.h"
#include "ui/WindowParts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

const QString readyCaption = QStringLiteral("自动下载安装");

// The download's progress part lies in Frame1 below Command1, which makes the frame this much
// taller than in its original design; Frame2 moves down with it.
constexpr int progressPartTwips = 930;

// The mirror and restore buttons are lower and closer than in the original design, so that the
// dialog with its progress part and restore frame still fits a 1366 x 768 screen at 150%.
constexpr int smallButtonTwips = 450;
constexpr int mirrorStepTwips = 540;
constexpr int frame1Twips = 1455 + progressPartTwips;
constexpr int frame2Top = 120 + frame1Twips + 105;
constexpr int frame2Twips = 360 + 3 * mirrorStepTwips + smallButtonTwips + 180;
constexpr int frame3Top = frame2Top + frame2Twips + 105;
constexpr int frame3Twips = 360 + smallButtonTwips + 180;

// Transient faults are retried this often, resuming each time.
constexpr int packageRetries = 3;

// The extractor writes UTF-8 on every system; a Windows console's line ends are dropped.
QString extractorText(const QByteArray& output)
{
    return QString::fromUtf8(output).remove(u'\r').trimmed();
}

// Where a package is kept that cannot be used, so that it is not offered again: beside it, under
// a name that no later step takes for a package.
QString setAside(const QString& package, const QString& why)
{
    const QString kept = package + u'.' + why;
    QFile::remove(kept);
    return QFile::rename(package, kept) ? kept : QString();
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString detailsAt(const InstallPaths& paths)
{
    return QStringLiteral("\r\n\r\n详细信息见：") + native(paths.logFile());
}

} // namespace

Form3::Form3(UpdateHost& host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_host(host)
{
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("更新汉化"));
    setFont(Fonts::standard());
    // The restore frame below the two download frames makes the dialog taller by its height.
    setFixedSize(Twips::toPx(2895), Twips::toPx(frame3Top + frame3Twips + 120));

    Frame1 = new QGroupBox(QStringLiteral("服务器直接下载"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(Twips::rect(120, 120, 2655, frame1Twips));
    Command1 = WindowParts::button(Frame1, "Command1", readyCaption, Twips::rect(480, 480, 1695, 615));
    // The progress part: a bar with its cancel button, and room for three lines of text below
    // them (sizes on the first, speed and time left on the second, which wraps in wider fonts; a
    // retry notice wraps over two).
    ProgressBar = new QProgressBar(Frame1);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setGeometry(Twips::rect(120, 1200, 1695, 240));
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();
    CancelButton = WindowParts::button(Frame1, "CancelButton", QStringLiteral("取消"),
                                       Twips::rect(1875, 1155, 660, 330));
    CancelButton->hide();
    ProgressLabel = new QLabel(Frame1);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    ProgressLabel->setGeometry(Twips::rect(120, 1515, 2415, 780));
    ProgressLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    ProgressLabel->setTextFormat(Qt::PlainText);
    ProgressLabel->setWordWrap(true);
    Timer1 = WindowParts::timer(Frame1, "Timer1", 1000);
    Timer2 = WindowParts::timer(Frame1, "Timer2", 1000);

    Frame2 = new QGroupBox(QStringLiteral("其他载点（手动）"), this);
    Frame2->setObjectName(QStringLiteral("Frame2"));
    Frame2->setGeometry(Twips::rect(120, frame2Top, 2655, frame2Twips));
    const auto mirrorAt = [](int row) {
        return Twips::rect(480, 360 + row * mirrorStepTwips, 1695, smallButtonTwips);
    };
    Command2 = WindowParts::button(Frame2, "Command2", QStringLiteral("ＭＣＢＢＳ"), mirrorAt(0));
    Command3 = WindowParts::button(Frame2, "Command3", QStringLiteral("９ＤＭ玖大猫"), mirrorAt(1));
    Command4 = WindowParts::button(Frame2, "Command4", QStringLiteral("３ＤＭＧＡＭＥ"), mirrorAt(2));
    Command5 = WindowParts::button(Frame2, "Command5", QStringLiteral("ＳＴＥＡＭＣＮ"), mirrorAt(3));

    Frame3 = new QGroupBox(QStringLiteral("还原"), this);
    Frame3->setObjectName(QStringLiteral("Frame3"));
    Frame3->setGeometry(Twips::rect(120, frame3Top, 2655, frame3Twips));
    Command6 = WindowParts::button(Frame3, "Command6", QStringLiteral("还原原版"),
                                   Twips::rect(480, 360, 1695, smallButtonTwips));
    refreshRestoreButton();

    m_check = new PackageCheck(this);
    connect(m_check, &PackageCheck::progress, this, [this](int percent) {
        ProgressBar->setValue(percent);
        ProgressLabel->setText(UpdateTexts::checkProgress(percent));
    });
    connect(m_check, &PackageCheck::finished, this, &Form3::packageChecked);
    m_clock.start();

    connect(Command1, &QPushButton::clicked, this, &Form3::Command1_Click);
    connect(CancelButton, &QPushButton::clicked, this, [this] {
        if (m_download)
            m_download->cancel();
    });
    connect(Command6, &QPushButton::clicked, this, &Form3::Command6_Click);
    connect(Timer1, &QTimer::timeout, this, &Form3::Timer1_Timer);
    connect(Timer2, &QTimer::timeout, this, &Form3::Timer2_Timer);
    connect(Command2, &QPushButton::clicked, this,
            [this] { openMirror(m_host.records().manifest.mcbbs_dl); });
    connect(Command3, &QPushButton::clicked, this, [this] { openMirror(m_host.records().manifest.jdm_dl); });
    connect(Command4, &QPushButton::clicked, this, [this] { openMirror(m_host.records().manifest.sdm_dl); });
    connect(Command5, &QPushButton::clicked, this, [this] { openMirror(m_host.records().manifest.stcn_dl); });

    m_refusalCheck = WindowParts::timer(this, "RefusalCheck", 1000);
    connect(m_refusalCheck, &QTimer::timeout, this, [this] {
        if (!refuseWriting())
            m_refusalCheck->stop();
    });
    if (refuseWriting())
        m_refusalCheck->start();

    WindowParts::centreOnScreen(this);
}

bool Form3::refuseWriting()
{
    const QString refusal = m_host.writeRefusal();
    if (refusal.isEmpty()) {
        if (!Command1->isEnabled() && !isBusy()) {
            ProgressLabel->clear();
            Command1->setEnabled(true);
            refreshRestoreButton();
        }
        return false;
    }
    if (!isBusy()) {
        Command1->setEnabled(false);
        Command6->setEnabled(false);
        ProgressLabel->setText(refusal);
    }
    return true;
}

bool Form3::isBusy() const
{
    return m_download || Timer1->isActive() || Timer2->isActive() ||
           (m_extractor && m_extractor->state() != QProcess::NotRunning) ||
           (m_restorer && m_restorer->state() != QProcess::NotRunning);
}

void Form3::showExtractorProgress(const QByteArray& output, bool restoring)
{
    // How far it is, from its progress lines; only the end of what came is read for them.
    const auto progress = ExtractorReport::lastProgress(extractorText(output.right(512)));
    ProgressBar->show();
    ProgressBar->setRange(0, progress.committing ? int(progress.total) : 0);
    ProgressBar->setValue(int(progress.done));
    ProgressLabel->setText(ExtractorReport::progressText(progress, restoring));
}

// An outcome that comes after the dialog was closed is shown over the main window.
QWidget* Form3::messageParent()
{
    return isVisible() || !parentWidget() ? this : parentWidget();
}

bool Form3::checkManifest()
{
    const ManifestRecord& m = m_host.records().manifest;
    if (!m_host.records().manifestRead) {
        MessageBox::notice(this, ServerWaiting::dialogNotice(m_host.records().serverUnreachable));
        return false;
    }
    if (!UpdateSteps::isVersionName(m.tq_cn_ver) || !UpdateSteps::isPlainName(m.tq_cn_build)) {
        MessageBox::notice(this,
                           QStringLiteral("服务器提供的汉化版本信息无效（版本“%1”，编号“%2”），无法自动下载。"
                                          "\r\n\r\n请稍后重新启动本程序再试，或使用下方的手动载点。")
                               .arg(m.tq_cn_ver, m.tq_cn_build));
        return false;
    }
    return true;
}

void Form3::Command1_Click()
{
    if (refuseWriting()) {
        MessageBox::notice(this, m_host.writeRefusal());
        return;
    }
    if (!checkManifest())
        return;
    const ManifestRecord& m = m_host.records().manifest;

    // 1-3: ask where the builds call for it; go on only on Yes, or when the host is older.
    const UpdateSteps::Question question =
        UpdateSteps::questionFor(m.tq_cn_build, m_host.records().get_build);
    if (question != UpdateSteps::Question::None &&
        !MessageBox::askYesNo(this, UpdateSteps::questionText(question), UpdateSteps::questionTitle()))
        return;

    // 4: the version folder, one level below the working folder.
    const InstallPaths paths = m_host.paths();
    const QString versionFolder = paths.versionFolder(m.tq_cn_ver);
    if (!QFileInfo::exists(versionFolder) && !QDir().mkdir(versionFolder)) {
        MessageBox::notice(this,
                           QStringLiteral("无法创建文件夹：%1\r\n\r\n请检查TerraQuill安装目录的写入权限。")
                               .arg(native(versionFolder)));
        return;
    }

    // 5: the package. One already here goes to the check as it is (digested once there); one
    // whose digest is wrong is then downloaded again from scratch.
    const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
    m_mismatchDigest.clear();
    if (QFileInfo(package).isFile()) {
        UpdateLog(paths.logFile())
            .write(QStringLiteral("汉化包 %1 已在本地，先校验，不重新下载").arg(native(package)));
        packageReady();
        return;
    }
    startDownload(package);
}

void Form3::startDownload(const QString& package)
{
    const ManifestRecord& m = m_host.records().manifest;
    DownloadOptions options;
    options.resume = true;
    options.maxRetries = packageRetries;
    options.maxBytes = UpdateSteps::packageSizeLimit;
    options.minBytesPerSecond = UpdateSteps::packageSpeedFloor;
    options.slowWindowMs = UpdateSteps::packageSlowWindowMs;
    options.log = [log = UpdateLog(m_host.paths().logFile())](const QString& line) { log.write(line); };
    m_downloadTarget = package;
    // Only what changed since a package downloaded before, when one is here.
    m_download =
        new PackageDownload({UpdateServer::packageUrl(m_host.serverBase(), m.tq_cn_ver, m.tq_cn_build),
                             package, m_host.paths().workingFolder(), m.tq_cn_md5_1, options},
                            this);
    connect(m_download, &PackageDownload::planned, this, [this](qint64, qint64 packageSize) {
        m_status.plannedAt(m_clock.elapsed(), QFileInfo(Downloader::partPath(m_downloadTarget)).size(),
                           packageSize);
    });
    connect(m_download, &PackageDownload::progress, this, &Form3::showDownloadProgress);
    // The patch takes the same pauses between its attempts as the whole download.
    connect(m_download, &PackageDownload::retrying, this,
            [this, delays = options](int attempt, int maxRetries, const QString&) {
                showRetry(attempt, maxRetries, delays.retryDelayMs(attempt));
            });
    connect(m_download, &PackageDownload::finished, this, &Form3::downloadFinished);
    m_status.startAt(m_clock.elapsed(), QFileInfo(Downloader::partPath(package)).size());
    setDownloading(true);
    ProgressBar->setRange(0, 0);
    ProgressLabel->setText(UpdateTexts::connecting());
    // The one thing to do during a download is to stop it: Enter or Space does that.
    CancelButton->setFocus();
    m_download->start();
}

// While the package downloads, the mirror buttons keep working (a player on a slow server may
// switch to one); only the download button and the restore wait. Command1 keeps its caption until
// the download has returned.
void Form3::setDownloading(bool downloading)
{
    Command1->setEnabled(!downloading);
    if (downloading)
        Command6->setEnabled(false);
    ProgressBar->setVisible(downloading && m_download);
    CancelButton->setVisible(downloading && m_download);
    CancelButton->setEnabled(true);
}

void Form3::showDownloadProgress(qint64 received, qint64 total)
{
    ProgressBar->setVisible(true);
    CancelButton->setVisible(true);
    m_status.progressAt(m_clock.elapsed(), received, total);
    if (total > 0) {
        ProgressBar->setRange(0, 1000);
        ProgressBar->setValue(int(qBound(qint64(0), received * 1000 / total, qint64(1000))));
    }
    ProgressLabel->setText(m_status.text());
}

void Form3::showRetry(int attempt, int maxRetries, int delayMs)
{
    m_status.retrying(attempt, maxRetries, delayMs);
    ProgressLabel->setText(m_status.text());
}

void Form3::downloadFinished(const DownloadResult& result)
{
    const QString package = m_downloadTarget;
    if (m_download)
        m_download->deleteLater();
    m_download = nullptr;
    setDownloading(false);
    ProgressBar->hide();
    CancelButton->hide();
    ProgressLabel->clear();
    if (result.ok) {
        packageReady();
        return;
    }
    const qint64 kept = QFileInfo(Downloader::partPath(package)).size();
    if (result.cancelled) {
        // What arrived stays in the part file; the next click goes on from there.
        backToReady();
        if (kept > 0)
            ProgressLabel->setText(UpdateTexts::cancelledKept());
        return;
    }
    // The downloader's own sentence and the server's status went to the log with each attempt.
    MessageBox::notice(this,
                       UpdateTexts::downloadFailed(result.httpStatus, result.transient, result.error, kept));
    if (isVisible())
        backToReady();
}

// 6-7: the package is in place, whether downloaded now or found verified.
void Form3::packageReady()
{
    // 取消 is gone and 自动下载安装 is disabled: the focus must not pass to a mirror, whose Enter
    // would open a web page.
    setFocus();
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    Command1->setText(QStringLiteral("正在下载汉化.."));
    Timer1->start();
}

// Package check: each tick that finds no check running starts one, off the window's thread.
void Form3::Timer1_Timer()
{
    const ReentryGuard guard(m_timer1Running);
    if (!guard.entered() || m_check->isRunning())
        return;
    const ManifestRecord& m = m_host.records().manifest;
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->show();
    ProgressLabel->setText(UpdateTexts::checkProgress(0));
    m_check->start(m_host.paths().packageFile(m.tq_cn_ver, m.tq_cn_build));
}

void Form3::packageChecked(const PackageCheck::Outcome& outcome)
{
    if (!Timer1->isActive())
        return; // closed or stopped meanwhile
    Timer1->stop();
    ProgressBar->hide();
    ProgressLabel->clear();

    const ManifestRecord& m = m_host.records().manifest;
    const InstallPaths paths = m_host.paths();
    const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
    const UpdateLog log(paths.logFile());
    if (outcome.digest.isEmpty()) {
        log.write(QStringLiteral("汉化包校验 %1：无法计算：%2").arg(native(package), outcome.detail));
        MessageBox::notice(this, UpdateTexts::checkFailed(outcome.missing));
        backToReady();
        return;
    }
    log.write(
        QStringLiteral("汉化包校验 %1：MD5 %2，应为 %3").arg(native(package), outcome.digest, m.tq_cn_md5_1));
    if (!UpdateSteps::digestsMatch(outcome.digest, m.tq_cn_md5_1)) {
        packageMismatch(package, outcome.digest);
        return;
    }

    Command1->setEnabled(false);
    Command1->setText(QStringLiteral("正在安装汉化.."));
    Command6->setEnabled(false);
    // Files held open by a running TerraQuill could not be replaced, or would be read half old.
    if (!confirmNotRunning(false))
        return;
    if (!isVisible() || !decompress(package, paths.installFolder())) {
        backToReady();
        return;
    }
    Timer2->start();
}

void Form3::packageMismatch(const QString& package, const QString& digest)
{
    const UpdateLog log(m_host.paths().logFile());
    switch (UpdateSteps::afterMismatch(m_mismatchDigest, digest)) {
    case UpdateSteps::Mismatch::DownloadAgain:
        // Nothing is blamed yet: a file from an earlier run, a transfer that went wrong, or a server
        // whose record is stale all look the same until a fresh copy is compared.
        m_mismatchDigest = digest;
        QFile::remove(package);
        QFile::remove(Downloader::partPath(package));
        QFile::remove(Downloader::metaPath(package));
        log.write(QStringLiteral("汉化包与更新记录不符，从头重新下载一次"));
        startDownload(package);
        ProgressLabel->setText(UpdateTexts::downloadingAgain());
        return;
    case UpdateSteps::Mismatch::ServerDisagrees: {
        const QString kept = setAside(package, QStringLiteral("mismatch"));
        log.write(
            QStringLiteral("重新下载的汉化包摘要相同（%1）：服务器上的汉化包与更新记录不一致，文件留在 %2")
                .arg(digest, native(kept.isEmpty() ? package : kept)));
        MessageBox::notice(this, UpdateTexts::serverDisagrees(kept.isEmpty() ? package : kept));
        break;
    }
    case UpdateSteps::Mismatch::DownloadsDiffer:
        QFile::remove(package);
        log.write(QStringLiteral("两次下载的汉化包摘要不同（%1，%2），都与更新记录不符")
                      .arg(m_mismatchDigest, digest));
        MessageBox::notice(this, UpdateTexts::downloadsDiffer());
        break;
    }
    if (isVisible())
        backToReady();
}

// Installation check.
void Form3::Timer2_Timer()
{
    const ReentryGuard guard(m_timer2Running);
    if (!guard.entered() || m_settling)
        return;

    // Whether the extractor had ended before this digest was taken: only then is a mismatch final,
    // and only then is a match success. The core library may be written long before the extractor
    // is done with the rest, or fails on it.
    const bool extractorEnded = m_extractorEnded;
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
    if (extractorEnded) {
        const UpdateLog log(paths.logFile());
        if (digestError.isEmpty())
            log.write(QStringLiteral("TQCore.jar 校验：MD5 %1，应为 %2").arg(digest, m.tq_cn_md5_2));
        else
            log.write(QStringLiteral("TQCore.jar 校验：无法计算：%1").arg(digestError));
    }
    if (matches && extractorEnded && !m_extractorFailed) {
        Timer2->stop();
        UpdateLog(paths.logFile()).write(QStringLiteral("汉化安装成功"));
        forgetHostVersion();
        MessageBox::notice(messageParent(), QStringLiteral("TQ汉化安装成功！"));
        m_host.restartHostProbe();
        accept();
        return;
    }

    Command1->setEnabled(false);
    Command1->setText(QStringLiteral("正在校验汉化.."));
    if (m_extractorFailed || extractorEnded) {
        Timer2->stop();
        QString text;
        if (m_extractorFailed && m_extractorFailure == SafeInstall::Failure::Damaged) {
            // The digest matched, so this is the server's copy: it is not offered again.
            const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
            const QString kept = setAside(package, QStringLiteral("damaged"));
            UpdateLog(paths.logFile())
                .write(QStringLiteral("汉化包与更新记录相符却无法解压：服务器上的汉化包已损坏，文件留在 %1")
                           .arg(native(kept.isEmpty() ? package : kept)));
        }
        if (m_extractorFailed)
            text = SafeInstall::failureMessage(m_extractorFailure, paths.logFile());
        else if (!digestError.isEmpty())
            text = QStringLiteral("汉化已安装，但无法读取 %1 来确认安装结果。\r\n\r\n"
                                  "请关闭TerraQuill后重试，或使用下方的手动载点。")
                       .arg(native(paths.coreLibrary())) +
                   detailsAt(paths);
        else
            text = QStringLiteral("汉化已安装，但安装后的 TQCore.jar 与汉化包说明的不一致，"
                                  "汉化可能不适用于这个TerraQuill版本。\r\n\r\n"
                                  "可点击“还原原版”恢复原来的文件，或使用下方的手动载点。") +
                   detailsAt(paths);
        // Whatever the outcome, the host's files may have changed: the version is read anew.
        forgetHostVersion();
        UpdateLog(paths.logFile()).write(QStringLiteral("汉化安装未成功：") + text);
        MessageBox::notice(messageParent(), text);
        m_host.restartHostProbe();
        backToReady();
    }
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
                        ExtractorLauncher::workFolderVariable(), native(m_host.paths().workingFolder())));
    // The process belongs to the host, so it finishes even when this dialog is closed.
    const ExtractorLauncher::Launch launch = m_host.startExtractor(Source, TARGET);
    switch (launch.outcome) {
    case ExtractorLauncher::Outcome::Started:
        break;
    case ExtractorLauncher::Outcome::SourceMissing:
        UpdateLog(m_host.paths().logFile())
            .write(QStringLiteral("汉化包在解压前消失：%1").arg(native(Source)));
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
        connect(
            process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
                m_extractorOutput += process->readAllStandardError();
                ProgressBar->hide();
                extractorFinished(exitCode, status == QProcess::CrashExit, extractorText(m_extractorOutput));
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
        }
    }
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
    ProgressLabel->setText(QStringLiteral("正在恢复没有完成的改动……"));
    SafeInstall::recoverInBackground(m_host.paths(), this,
                                     [this, then = std::move(then)](SafeInstall::Recovery recovery) {
                                         m_settling = false;
                                         then(SafeInstall::afterRecovery(recovery));
                                     });
}

// Closing ends the polling at once. The dialog itself may outlive its closing for a moment (a tick
// still running underneath, whoever opened it keeping it), and no check may go on unseen meanwhile.
void Form3::done(int result)
{
    Timer1->stop();
    // A running installation goes on, and its check with it, so that its outcome is known; the
    // package check before it has nothing to finish.
    if (!m_extractor || m_extractor->state() == QProcess::NotRunning)
        Timer2->stop();
    m_check->cancel();
    // The close box (or Esc) during the download cancels it at once; what arrived stays for later.
    delete m_download;
    QDialog::done(result);
}

void Form3::backToReady()
{
    Timer1->stop();
    Timer2->stop();
    m_check->cancel();
    ProgressBar->hide();
    ProgressLabel->clear();
    Command1->setText(readyCaption);
    Command1->setEnabled(true);
    refreshRestoreButton();
    // Enter tries again; the focus never lands on a mirror, whose Enter would open a web page.
    Command1->setFocus();
}

bool Form3::confirmNotRunning(bool restoring)
{
    const InstallPaths paths = m_host.paths();
    for (;;) {
        QString who;
        if (!RunningHost::isRunningFrom(paths.installFolder(), paths.coreLibrary(), &who))
            return true;
        UpdateLog(paths.logFile()).write(QStringLiteral("TerraQuill正在运行：%1").arg(who));
        if (!MessageBox::askYesNo(this, SafeInstall::runningQuestion(restoring),
                                  restoring ? QStringLiteral("还原") : windowTitle(),
                                  UpdateTexts::runningContinue(restoring),
                                  UpdateTexts::runningCancel(restoring))) {
            UpdateLog(paths.logFile()).write(QStringLiteral("玩家取消：TerraQuill仍在运行"));
            if (isVisible()) {
                backToReady();
                ProgressLabel->setText(UpdateTexts::runningCancelled(restoring));
            }
            return false;
        }
    }
}

void Form3::forgetHostVersion()
{
    const InstallPaths paths = m_host.paths();
    if (QFileInfo(paths.propertiesFile()).isFile() && !QFile::remove(paths.propertiesFile())) {
        MessageBox::notice(this, QStringLiteral("无法删除临时文件 %1，主窗口显示的核心版本可能不是最新的。")
                                     .arg(native(paths.propertiesFile())));
    }
}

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
        MessageBox::notice(this, launch.outcome == ExtractorLauncher::Outcome::WriteFailed
                                     ? launch.error
                                     : QStringLiteral("未检测到WINRAR！"));
        Command1->setEnabled(true);
        refreshRestoreButton();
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
        restoreFinished(extractorText(m_restorerOutput));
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
    ProgressBar->hide();
    ProgressLabel->clear();
    if (leftUnfinished(result.failure)) {
        settleUnfinished([this, result](SafeInstall::Failure failure) mutable {
            result.failure = failure;
            result.restored = failure == SafeInstall::Failure::None;
            ProgressLabel->clear();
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
        MessageBox::notice(messageParent(),
                           SafeInstall::restoreFailedMessage(result.failure, paths.logFile()));
    }
    Command1->setEnabled(true);
    refreshRestoreButton();
}

void Form3::openMirror(const QString& address)
{
    const QString refusal = UpdateSteps::mirrorRefusal(m_host.records().manifestRead, address);
    if (!refusal.isEmpty()) {
        MessageBox::notice(this, refusal);
        return;
    }
    Browser::open(this, address);
}
