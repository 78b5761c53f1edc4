#include "install/Form3.h"

#include "core/ServerWaiting.h"
#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "install/BadPackage.h"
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
#include <QEvent>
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
    Command1->installEventFilter(this);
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
    // In the bar's place while the download waits to try again.
    RetryNowButton = WindowParts::button(Frame1, "RetryNowButton", QStringLiteral("立即重试"),
                                         Twips::rect(120, 1155, 1695, 330));
    RetryNowButton->hide();
    m_retryCountdown = WindowParts::timer(this, "RetryCountdown", 1000);
    m_retryCountdown->setSingleShot(true);
    m_retryCountdown->setTimerType(Qt::PreciseTimer);
    ProgressLabel = new QLabel(Frame1);
    ProgressLabel->setObjectName(QStringLiteral("ProgressLabel"));
    // As wide as the frame allows: each progress text keeps to one line.
    ProgressLabel->setGeometry(Twips::rect(60, 1515, 2535, 780));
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

    m_installedCheck = new PackageCheck(this);
    connect(m_installedCheck, &PackageCheck::finished, this, &Form3::installedChecked);
    m_readyRefresh = WindowParts::timer(this, "ReadyRefresh", 1000);
    connect(m_readyRefresh, &QTimer::timeout, this, &Form3::refreshReadyLine);

    m_check = new PackageCheck(this);
    connect(m_check, &PackageCheck::progress, this, [this](int percent) {
        ProgressBar->setValue(percent);
        setProgress(UpdateTexts::checkProgress(percent));
    });
    connect(m_check, &PackageCheck::finished, this, &Form3::packageChecked);
    m_clock.start();

    connect(Command1, &QPushButton::clicked, this, &Form3::Command1_Click);
    connect(CancelButton, &QPushButton::clicked, this, [this] {
        if (m_download)
            m_download->cancel();
    });
    connect(RetryNowButton, &QPushButton::clicked, this, &Form3::retryNow);
    connect(m_retryCountdown, &QTimer::timeout, this, &Form3::tickRetryCountdown);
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
    else
        refreshReadyLine();
    checkInstalledVersion();

    WindowParts::centreOnScreen(this);
}

bool Form3::refuseWriting()
{
    const QString refusal = m_host.writeRefusal();
    if (refusal.isEmpty()) {
        if (!Command1->isEnabled() && !isBusy() && !m_waitingForProbe) {
            setProgress({});
            Command1->setEnabled(true);
            refreshRestoreButton();
            refreshReadyLine();
        }
        return false;
    }
    if (!isBusy()) {
        Command1->setEnabled(false);
        Command6->setEnabled(false);
        setProgress(refusal);
        // Nothing here can be done now: Enter must not fall to a mirror and open a web page.
        if (!focusWidget() || !focusWidget()->isEnabled() || focusWidget()->parentWidget() == Frame2)
            setFocus();
    }
    return true;
}

bool Form3::isBusy() const
{
    return m_download || m_badPackageProbe || Timer1->isActive() || Timer2->isActive() ||
           (m_extractor && m_extractor->state() != QProcess::NotRunning) ||
           (m_restorer && m_restorer->state() != QProcess::NotRunning);
}

void Form3::showExtractorProgress(const QByteArray& output, bool restoring)
{
    // How far it is, from its progress lines; only the end of what came is read for them.
    const auto progress = ExtractorReport::lastProgress(ExtractorReport::text(output.right(512)));
    ProgressBar->show();
    ProgressBar->setRange(0, progress.committing ? int(progress.total) : 0);
    ProgressBar->setValue(int(progress.done));
    setProgress(ExtractorReport::progressText(progress, restoring));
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
        MessageBox::notice(this, ServerWaiting::dialogNotice(m_host.records().serverUnreachable,
                                                             m_host.records().serverError));
        return false;
    }
    if (!UpdateSteps::isVersionName(m.tq_cn_ver) || !UpdateSteps::isPlainName(m.tq_cn_build)) {
        UpdateLog(m_host.paths().logFile())
            .write(QStringLiteral("更新记录中的汉化版本无法使用：版本“%1”，编号“%2”")
                       .arg(m.tq_cn_ver, m.tq_cn_build));
        MessageBox::noticeWithLog(this, UpdateTexts::invalidManifest(), m_host.paths().logFile());
        return false;
    }
    return true;
}

void Form3::Command1_Click()
{
    startInstall(true);
}

void Form3::startInstall(bool waitForHostProbe)
{
    m_readyNote.clear();
    if (refuseWriting()) {
        MessageBox::notice(this, m_host.writeRefusal());
        return;
    }
    if (!checkManifest())
        return;
    // Right after an installation or restore the host version is being read anew, and the questions
    // below compare with it: the click goes on once it is known.
    if (waitForHostProbe && m_host.records().hostProbePending) {
        this->waitForHostProbe();
        return;
    }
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
                               .arg(QDir::toNativeSeparators(versionFolder)));
        return;
    }

    // 5: the package. One the server served before and that proved bad is fetched again only once
    // the server serves another file.
    const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
    if (const std::optional<BadPackage::Record> judged = BadPackage::recall(package, m.tq_cn_md5_1)) {
        askWhetherServerPackageChanged(package, *judged);
        return;
    }
    fetchOrCheck(package);
}

// One already here goes to the check as it is (digested once there); one whose digest is wrong is
// then downloaded again from scratch.
void Form3::fetchOrCheck(const QString& package)
{
    const InstallPaths paths = m_host.paths();
    m_mismatchDigest.clear();
    if (QFileInfo(package).isFile()) {
        UpdateLog(paths.logFile())
            .write(QStringLiteral("汉化包 %1 已在本地，先校验，不重新下载")
                       .arg(QDir::toNativeSeparators(package)));
        packageReady();
        return;
    }
    startDownload(package);
}

void Form3::waitForHostProbe()
{
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    setProgress(UpdateTexts::readingHostVersion());
    setFocus(); // not a mirror, whose Enter would open a web page
    m_waitingForProbe = true;
    const auto goOn = [this, generation = ++m_probeWait] {
        if (generation != m_probeWait)
            return;
        ++m_probeWait;
        m_waitingForProbe = false;
        if (!isVisible())
            return;
        setProgress({});
        Command1->setEnabled(true);
        refreshRestoreButton();
        // A probe that cannot finish (the core library gone) holds nothing up for long: the click
        // then goes on as before any version was known.
        if (m_host.records().hostProbePending)
            UpdateLog(m_host.paths().logFile()).write(QStringLiteral("TQ核心版本仍未读出，不再等待"));
        startInstall(false);
    };
    m_host.afterHostProbe(this, goOn);
    QTimer::singleShot(UpdateSteps::hostProbeWaitMs, this, goOn);
}

// 6-7: the package is in place, whether downloaded now or found verified.
void Form3::packageReady()
{
    // 取消 is gone and 自动下载安装 is disabled: the focus must not pass to a mirror, whose Enter
    // would open a web page.
    setFocus();
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    setCaption(QStringLiteral("正在下载汉化.."));
    Timer1->start();
    // The check starts now; the timer only takes it up again should it not have started.
    Timer1_Timer();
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
    setProgress(UpdateTexts::checkProgress(0));
    m_check->start(m_host.paths().packageFile(m.tq_cn_ver, m.tq_cn_build));
}

void Form3::packageChecked(const PackageCheck::Outcome& outcome)
{
    if (!Timer1->isActive())
        return; // closed or stopped meanwhile
    Timer1->stop();

    const ManifestRecord& m = m_host.records().manifest;
    const InstallPaths paths = m_host.paths();
    const QString package = paths.packageFile(m.tq_cn_ver, m.tq_cn_build);
    const UpdateLog log(paths.logFile());
    if (outcome.digest.isEmpty()) {
        log.write(QStringLiteral("汉化包校验 %1：无法计算：%2")
                      .arg(QDir::toNativeSeparators(package), outcome.detail));
        MessageBox::notice(this, UpdateTexts::checkFailed(outcome.missing));
        backToReady();
        return;
    }
    log.write(QStringLiteral("汉化包校验 %1：MD5 %2，应为 %3")
                  .arg(QDir::toNativeSeparators(package), outcome.digest, m.tq_cn_md5_1));
    if (!UpdateSteps::digestsMatch(outcome.digest, m.tq_cn_md5_1)) {
        packageMismatch(package, outcome.digest);
        return;
    }

    Command1->setEnabled(false);
    setCaption(QStringLiteral("正在安装汉化.."));
    Command6->setEnabled(false);
    ProgressBar->setRange(0, 0);
    setProgress(ExtractorReport::progressText({}, false));
    // Files held open by a running TerraQuill could not be replaced, or would be read half old.
    if (!confirmNotRunning(false))
        return;
    // What the core library is before: an extractor that ends without saying how is judged by it.
    m_coreDigestBefore.clear();
    try {
        m_coreDigestBefore = Hash::HashFile(paths.coreLibrary(), Hash::CALG_MD5);
    } catch (const Hash::HashError&) {
    }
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
        setProgress(UpdateTexts::downloadingAgain());
        return;
    case UpdateSteps::Mismatch::ServerDisagrees: {
        const QString kept = UpdateSteps::setAsidePackage(package, QStringLiteral("mismatch"));
        log.write(
            QStringLiteral("重新下载的汉化包摘要相同（%1）：服务器上的汉化包与更新记录不一致，文件留在 %2")
                .arg(digest, QDir::toNativeSeparators(kept.isEmpty() ? package : kept)));
        rememberBadPackage(BadPackage::Kind::Mismatch, kept);
        MessageBox::noticeWithLog(this, UpdateTexts::serverDisagrees(), m_host.paths().logFile());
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
    setProgress({});
    setCaption(readyCaption);
    Command1->setEnabled(true);
    refreshRestoreButton();
    refreshReadyLine();
    // Enter tries again; the focus never lands on a mirror, whose Enter would open a web page.
    Command1->setFocus();
}

QString Form3::progressText() const
{
    return ProgressLabel->text();
}

void Form3::setCaption(const QString& caption)
{
    if (Command1->text() == caption)
        return;
    Command1->setText(caption);
    Q_EMIT captionChanged(caption, Command1->isEnabled());
}

void Form3::setProgress(const QString& text)
{
    if (ProgressLabel->text() == text)
        return;
    ProgressLabel->setText(text);
    Q_EMIT progressChanged(text);
}

bool Form3::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Command1 && event->type() == QEvent::EnabledChange)
        Q_EMIT captionChanged(Command1->text(), Command1->isEnabled());
    return QDialog::eventFilter(watched, event);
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
                showReadyNote(UpdateTexts::runningCancelled(restoring));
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
                                     .arg(QDir::toNativeSeparators(paths.propertiesFile())));
    }
}

void Form3::openMirror(const QString& address)
{
    const QString refusal = UpdateSteps::mirrorRefusal(m_host.records().manifestRead,
                                                       m_host.records().serverUnreachable, address);
    if (!refusal.isEmpty()) {
        MessageBox::notice(this, refusal);
        return;
    }
    Browser::open(this, address);
}
