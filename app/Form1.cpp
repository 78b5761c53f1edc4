#include "app/Form1.h"

#include "app/AnnouncementTicker.h"
#include "app/Form2.h"
#include "app/Lifecycle.h"
#include "core/AppInfo.h"
#include "core/UpdateLog.h"
#include "extract/ExtractorLauncher.h"
#include "extract/HostProbe.h"
#include "install/Form3.h"
#include "install/InstallationOwner.h"
#include "install/SafeInstall.h"
#include "install/UpdateTexts.h"
#include "manifest/SelfUpdate.h"
#include "manifest/UpdateServer.h"
#include "platform/Browser.h"
#include "platform/Downloader.h"
#include "platform/FileDownloadDialog.h"
#include "platform/FirstPaint.h"
#include "platform/MessageBox.h"
#include "ui/AutoSizeLabel.h"
#include "ui/Fonts.h"
#include "ui/LinkLabel.h"
#include "ui/ReentryGuard.h"
#include "ui/Twips.h"
#include "ui/WindowParts.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

namespace {

const QColor red(255, 0, 0);
const QColor orange(255, 128, 0);
const QColor blue(0, 0, 255);

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QColor& colour = {})
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Texts from the manifest are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    if (colour.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    return label;
}

QGroupBox* makeFrame(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* frame = new QGroupBox(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setGeometry(geometry);
    return frame;
}

} // namespace

Form1::Form1(QString programFolder, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_programFolder(QDir::fromNativeSeparators(std::move(programFolder))),
      m_serverBase(UpdateServer::base())
{
    setObjectName(QStringLiteral("Form1"));
    setFont(Fonts::standard());
    setFixedSize(Twips::toPx(7500), Twips::toPx(6210));
    setWindowIcon(QIcon(QStringLiteral(":/pictures/icon16.png")));
    buildControls();

    Timer1 = WindowParts::timer(this, "Timer1", 1000);
    Timer2 = WindowParts::timer(this, "Timer2", 500);
    Timer3 = WindowParts::timer(this, "Timer3", 1000);
    connect(Timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
    connect(Timer2, &QTimer::timeout, this, &Form1::Timer2_Timer);
    connect(Timer3, &QTimer::timeout, this, &Form1::Timer3_Timer);
    Timer2->start();
}

void Form1::buildControls()
{
    Image1 = makeLabel(this, "Image1", {});
    Image1->setGeometry(Twips::rect(0, 0, 7500, 2550));
    Image1->setPixmap(QPixmap(QStringLiteral(":/pictures/banner.jpg")));

    Label14 = addAutoSizeLabel(this, "Label14", 0, 2280, QStringLiteral("公告："), red);
    Label15 = addAutoSizeLabel(this, "Label15", 600, 2280, QStringLiteral("无"), orange);

    Frame1 = makeFrame(this, "Frame1", Twips::rect(0, 2640, 7575, 615));
    Label1 = addAutoSizeLabel(Frame1, "Label1", 120, 240, QStringLiteral("TerraQuill安装目录："));
    Text1 = new QLineEdit(Frame1);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setGeometry(Twips::rect(2160, 240, 4695, 270));
    Command1 =
        WindowParts::button(Frame1, "Command1", QStringLiteral("..."), Twips::rect(6840, 240, 615, 255));

    Frame2 = makeFrame(this, "Frame2", Twips::rect(0, 3120, 7575, 1335));
    Label2 = addAutoSizeLabel(Frame2, "Label2", 120, 360, QStringLiteral("当前TQ核心版本："));
    Label3 = addAutoSizeLabel(Frame2, "Label3", 1680, 360, QStringLiteral("00.00.00(00000000000000)"));
    Label4 = addAutoSizeLabel(Frame2, "Label4", 120, 840, QStringLiteral("最新TQ汉化版本："));
    Label5 = addAutoSizeLabel(Frame2, "Label5", 1680, 840, QStringLiteral("00.00.00(00000000000000)"));
    Command2 =
        WindowParts::button(Frame2, "Command2", QStringLiteral("更新汉化"), Twips::rect(4200, 360, 975, 735));
    Command3 =
        WindowParts::button(Frame2, "Command3", QStringLiteral("ＴＱ官网"), Twips::rect(5280, 360, 975, 735));
    Command4 =
        WindowParts::button(Frame2, "Command4", QStringLiteral("赞助我们"), Twips::rect(6360, 360, 975, 735));

    Frame3 = makeFrame(this, "Frame3", Twips::rect(0, 4320, 7575, 1455));
    Label6 = makeLabel(Frame3, "Label6",
                       QStringLiteral("本汉化由TQ汉化组免费制作，仅供学习交流，严禁倒卖。安装前请先关闭"
                                      "TerraQuill；更新失败时请使用“更新汉化”中的手动载点。"),
                       red);
    Label6->setGeometry(Twips::rect(120, 240, 7335, 735));
    Label6->setFont(Fonts::standard(10.5, true));
    Label6->setWordWrap(true);
    Label6->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label12 = addAutoSizeLabel(Frame3, "Label12", 240, 1080,
                               QStringLiteral("汉化组主页：") + AppInfo::homepage(), blue);
    Label13 = addAutoSizeLabel(Frame3, "Label13", 3960, 1080,
                               QStringLiteral("交流QQ群：") + AppInfo::supportGroupNumber(), orange);

    Frame4 = makeFrame(this, "Frame4", Twips::rect(0, 5640, 7575, 615));
    Label7 = addAutoSizeLabel(Frame4, "Label7", 120, 240, QStringLiteral("当前程序版本："));
    Label8 = addAutoSizeLabel(Frame4, "Label8", 1560, 240, QStringLiteral("00.00.00"));
    Label9 = addAutoSizeLabel(Frame4, "Label9", 3120, 240, QStringLiteral("最新程序版本："));
    Label10 = addAutoSizeLabel(Frame4, "Label10", 4560, 240, QStringLiteral("00.00.00"));
    Label11 = new LinkLabel(Frame4);
    Label11->setObjectName(QStringLiteral("Label11"));
    Label11->setTextFormat(Qt::PlainText);
    QFont linkFont = Fonts::standard();
    linkFont.setUnderline(true);
    Label11->setFont(linkFont);
    QPalette linkPalette = Label11->palette();
    linkPalette.setColor(QPalette::WindowText, blue);
    Label11->setPalette(linkPalette);
    Label11->setCursor(Qt::PointingHandCursor);
    AutoSizeLabel::prepare(Label11);
    Label11->move(Twips::toPx(6480), Twips::toPx(240));
    setCaption(Label11, QStringLiteral("[程序更新]"));

    // The two announcement labels lie over the banner's lower edge and are drawn on top of it.
    Label14->raise();
    Label15->raise();

    // The link comes after the three buttons, so that the keyboard reaches everything a mouse does.
    setTabOrder(Command2, Command3);
    setTabOrder(Command3, Command4);
    setTabOrder(Command4, Label11);
    for (QWidget* w : {static_cast<QWidget*>(Text1), static_cast<QWidget*>(Command1)})
        w->setFocusPolicy(Qt::NoFocus);

    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
    connect(Command3, &QPushButton::clicked, this, &Form1::Command3_Click);
    connect(Command4, &QPushButton::clicked, this, &Form1::Command4_Click);
    connect(Label11, &LinkLabel::clicked, this, &Form1::Label11_Click);
}

QLabel* Form1::addAutoSizeLabel(QWidget* parent, const char* name, int leftTwips, int topTwips,
                                const QString& caption, const QColor& colour)
{
    QLabel* label = makeLabel(parent, name, {}, colour);
    AutoSizeLabel::prepare(label);
    label->move(Twips::toPx(leftTwips), Twips::toPx(topTwips));
    setCaption(label, caption);
    return label;
}

void Form1::setCaption(QLabel* label, const QString& text)
{
    AutoSizeLabel::setCaption(label, text);
}

bool Form1::load()
{
    setWindowTitle(AppInfo::programTitle() + AppInfo::ownVersionText());
    setCaption(Label8, AppInfo::ownVersionText());

    const InstallPaths program(m_programFolder);
    // A commit killed half-way may have set the core library aside: with its journal there, the
    // folder is still an installation, and the recovery below puts the library back.
    if (!Lifecycle::isHostInstallation(program) && !SafeInstall::interrupted(program)) {
        MessageBox::critical(nullptr, Lifecycle::refusalMessage());
        return false;
    }

    Text1->setText(QDir::toNativeSeparators(program.installFolder()));

    QString error;
    if (!Lifecycle::prepareWorkingFolder(paths(), &error)) {
        MessageBox::critical(nullptr, Lifecycle::workingFolderFailedMessage(error));
        return false;
    }
    // One updater per installation. The temporary files are this updater's only when no other one
    // uses the folder.
    m_owner = new InstallationOwner(paths(), this);
    if (m_owner->tryOwn()) {
        const QStringList left = Lifecycle::removeTemporaryFiles(paths());
        if (!left.isEmpty()) {
            // A stale extractor or manifest that cannot be removed would be trusted later on.
            MessageBox::critical(nullptr, Lifecycle::temporaryFilesLeftMessage(left, true));
            return false;
        }
    }
    // An installation or restore that was killed half-way is settled before anything reads the
    // host's files, in the background: the window shows meanwhile and says what goes on.
    connect(m_owner, &InstallationOwner::otherUpdaterFound, this, [this] {
        QTimer::singleShot(0, this, [this] { MessageBox::notice(this, SafeInstall::otherUpdaterMessage()); });
    });
    connect(m_owner, &InstallationOwner::recoveryStarted, this, [this] {
        if (SafeInstall::interrupted(paths()))
            setCaption(Label3, QStringLiteral("正在恢复上次未完成的安装……"));
    });
    connect(m_owner, &InstallationOwner::ready, this, &Form1::ownerReady);
    connect(m_owner, &InstallationOwner::recoveryFailed, this, &Form1::ownerFailed);
    m_owner->start();
    // What earlier runs left in tqcn/trash goes once the window is seen and the recovery has
    // ended (the recovery may add to it), so that it takes nothing from the start.
    FirstPaint::then(this, [this] {
        m_painted = true;
        m_owner->emptyTrash();
    });

    Text1->setEnabled(false);
    Command1->setEnabled(false);
    if (m_owner->state() != InstallationOwner::State::Recovering)
        Timer1->start(); // the probe reads the host's files: not while they are being put back
    Timer3->start();

    WindowParts::centreOnScreen(this);
    return true;
}

QString Form1::installFolder() const
{
    return QDir::fromNativeSeparators(Text1->text());
}

InstallPaths Form1::paths() const
{
    return InstallPaths(installFolder());
}

QString Form1::writeRefusal() const
{
    return m_owner ? m_owner->writeRefusal() : QString();
}

// The recovery at start has ended (or there was none): the host's files are whole.
void Form1::ownerReady(SafeInstall::Recovery recovery)
{
    if (Label3->text() == QStringLiteral("正在恢复上次未完成的安装……"))
        setCaption(Label3, QStringLiteral("正在检测版本.."));
    Timer1->start();
    if (m_painted)
        m_owner->emptyTrash();
    tellRecovery(recovery);
}

void Form1::tellRecovery(SafeInstall::Recovery recovery)
{
    switch (recovery) {
    case SafeInstall::Recovery::SetAside:
        MessageBox::noticeWithLog(this, SafeInstall::setAsideMessage(), paths().logFile());
        break;
    case SafeInstall::Recovery::RolledBack:
        MessageBox::notice(this, Lifecycle::recoveryRolledBackNotice());
        break;
    case SafeInstall::Recovery::Completed:
        MessageBox::notice(this, Lifecycle::recoveryCompletedNotice());
        break;
    default:
        break;
    }
}

// Something could not be put back: going on would build on a mixed installation.
void Form1::ownerFailed()
{
    MessageBox::criticalWithLog(this, SafeInstall::recoveryFailedMessage(), paths().logFile());
    close();
}

bool Form1::decompress(const QString& Source, const QString& member, const QString& TARGET)
{
    const ExtractorLauncher::Launch launch = startProbeExtraction(Source, member, TARGET);
    return launch.outcome != ExtractorLauncher::Outcome::StartFailed &&
           launch.outcome != ExtractorLauncher::Outcome::WriteFailed;
}

ExtractorLauncher::Launch Form1::startProbeExtraction(const QString& source, const QString& member,
                                                      const QString& target)
{
    // The process belongs to this window, not detached: the close sequence lets it end before it
    // removes the temporary files, one of which it is about to write.
    const ExtractorLauncher::Launch launch = ExtractorLauncher::start(paths(), source, member, target, this);
    if (launch.process)
        connect(launch.process, &QProcess::finished, launch.process, &QObject::deleteLater);
    // The probe calls this every second: a failure that would come back on every tick is told
    // (and logged) once.
    if (!m_probeFailureNotice.shouldShow(launch.outcome))
        return launch;
    UpdateLog(paths().logFile()).write(QStringLiteral("版本检测：解压程序无法运行：%1").arg(launch.error));
    if (launch.outcome == ExtractorLauncher::Outcome::StartFailed)
        MessageBox::notice(this, UpdateTexts::extractorCannotRun());
    else
        MessageBox::notice(this, UpdateTexts::extractorNotWritten());
    return launch;
}

ExtractorLauncher::Launch Form1::startExtractor(const QString& source, const QString& target)
{
    if (m_owner)
        m_owner->holdTrash();
    return trashAfter(ExtractorLauncher::start(paths(), source, std::nullopt, target, this));
}

ExtractorLauncher::Launch Form1::startRestore()
{
    if (m_owner)
        m_owner->holdTrash();
    return trashAfter(ExtractorLauncher::startRestore(paths(), this));
}

// An installation or restore renames what it has done with into tqcn/trash, and it is emptied once
// the run has ended, before its outcome is shown (this connection comes before the dialog's).
ExtractorLauncher::Launch Form1::trashAfter(const ExtractorLauncher::Launch& launch)
{
    if (!m_owner)
        return launch;
    if (launch.process)
        connect(launch.process, &QProcess::finished, m_owner, &InstallationOwner::emptyTrash);
    else
        m_owner->emptyTrash(); // nothing ran: what was held goes on
    return launch;
}

void Form1::restartHostProbe()
{
    // What was read belongs to the files as they were: a question asked on it would be wrong.
    m_records.get_version.clear();
    m_records.get_build.clear();
    m_records.hostProbePending = true;
    setCaption(Label3, QStringLiteral("正在检测版本.."));
    Timer1->start();
}

void Form1::afterHostProbe(QObject* context, std::function<void()> then)
{
    if (!m_records.hostProbePending) {
        then();
        return;
    }
    m_afterHostProbe.append({QPointer<QObject>(context), std::move(then)});
}

void Form1::hostProbeSettled()
{
    m_records.hostProbePending = false;
    const auto waiting = std::exchange(m_afterHostProbe, {});
    for (const auto& [context, then] : waiting) {
        if (context)
            then();
    }
}

// Host version probe.
void Form1::Timer1_Timer()
{
    const ReentryGuard guard(m_timer1Running);
    if (!guard.entered())
        return;

    // 1. After an installation or restore, what was found before belongs to the files as they were.
    if (m_records.hostProbePending && !m_probeJudgingAfresh) {
        m_probeJudgingAfresh = true;
        m_probeFindings.forget();
        m_probeReadRun = m_probeRuns;
    }
    // 2. Start this tick's extraction; its end says why the member did not come, if it does not.
    const InstallPaths p = paths();
    const ExtractorLauncher::Launch launch =
        startProbeExtraction(p.coreLibrary(), InstallPaths::propertiesMemberName(), p.workingFolder());
    watchProbeExtraction(launch);
    // 3. No file yet: the fixed waiting text, with beside it what keeps the version from being read.
    if (!QFileInfo(p.propertiesFile()).isFile()) {
        const bool started = launch.outcome != ExtractorLauncher::Outcome::StartFailed &&
                             launch.outcome != ExtractorLauncher::Outcome::WriteFailed;
        setCaption(Label3, HostProbe::waitingText(started ? m_probeFindings.standing()
                                                          : HostProbe::Unreadable::ExtractorFailed));
        return;
    }
    // 4. A file that cannot be rewritten yet, or that an extraction still under way replaced before
    // it was read, is left for the next tick: the timer stays on.
    const std::optional<HostProbe::HostVersion> host = HostProbe::readExtracted(p.propertiesFile());
    if (!host)
        return;
    // 5. Read: show it, and let extractions still running from earlier ticks say nothing more.
    m_probeReadRun = m_probeRuns;
    m_probeFindings.forget();
    m_probeJudgingAfresh = false;
    Label3->setToolTip({});
    m_records.get_version = host->version;
    m_records.get_build = host->build;
    setCaption(Label3, Manifest::versionText(m_records.get_version, m_records.get_build));
    Timer1->stop();
    hostProbeSettled();
}

void Form1::watchProbeExtraction(const ExtractorLauncher::Launch& launch)
{
    const quint64 run = ++m_probeRuns;
    if (launch.outcome == ExtractorLauncher::Outcome::SourceMissing) {
        hostVersionUnreadable(HostProbe::Unreadable::LibraryMissing,
                              QDir::toNativeSeparators(paths().coreLibrary()));
        return;
    }
    if (!launch.process)
        return;
    QProcess* process = launch.process;
    connect(process, &QProcess::finished, &m_probeWatch,
            [this, process, run] { probeExtractionEnded(process, run); });
}

void Form1::probeExtractionEnded(QProcess* process, quint64 run)
{
    // Started before the version was read, or after the probe ended: it tells nothing new.
    if (run <= m_probeReadRun || !Timer1->isActive())
        return;
    const bool crashed = process->exitStatus() == QProcess::CrashExit;
    const QString diagnostics = QString::fromUtf8(process->readAllStandardError());
    const HostProbe::Unreadable finding = HostProbe::fromExtraction(
        process->exitCode(), crashed, diagnostics, QFileInfo(paths().coreLibrary()).isFile());
    if (finding == HostProbe::Unreadable::None)
        return; // the member came out: the next tick reads it
    const QString detail =
        crashed ? QStringLiteral("解压程序异常退出")
                : QStringLiteral("解压程序退出码 %1：%2").arg(process->exitCode()).arg(diagnostics);
    hostVersionUnreadable(finding, detail);
}

// The version cannot be read as the files are: the line says why, the log says it once, and whoever
// waits for the probe goes on as with a version not known. The ticks go on, so that a repaired game
// is read.
void Form1::hostVersionUnreadable(HostProbe::Unreadable finding, const QString& detail)
{
    if (m_probeFindings.found(finding))
        UpdateLog(paths().logFile()).write(HostProbe::logLine(finding, detail));
    setCaption(Label3, HostProbe::waitingText(finding));
    Label3->setToolTip(HostProbe::advice(finding));
    m_probeJudgingAfresh = false;
    hostProbeSettled();
}

// Announcement ticker.
void Form1::Timer2_Timer()
{
    AnnouncementTicker::tick(Label15, frameGeometry().width());
}

// Manifest fetch. It runs in the background: the window stays usable meanwhile, and a tick that
// comes while a fetch runs, or before the pause after a failed one has passed, starts none.
void Form1::Timer3_Timer()
{
    if (!m_clock.isValid())
        m_clock.start();
    if (m_manifestFetch || !m_serverWaiting.attemptDueAt(m_clock.elapsed())) {
        // A server that takes connections and never answers is told as unreachable too.
        showManifestWaiting();
        return;
    }
    m_serverWaiting.attemptStartedAt(m_clock.elapsed());
    // From the first request on, the labels say that the manifest is on its way: the design texts
    // would read as "no announcement" and "no version".
    showManifestWaiting();

    const QString stamp = UpdateServer::localTimestamp(QDateTime::currentDateTime(), QLocale::system());
    DownloadOptions options;
    options.totalTimeoutMs = UpdateServer::manifestTimeLimitMs;
    options.maxBytes = UpdateServer::manifestMaxBytes;
    options.log = [log = UpdateLog(paths().logFile())](const QString& line) { log.write(line); };
    m_manifestFetch =
        new Downloader(UpdateServer::manifestUrl(m_serverBase, stamp), paths().manifestFile(), options, this);
    connect(m_manifestFetch, &Downloader::finished, this, &Form1::manifestFetched);
    m_manifestFetch->start();
}

void Form1::manifestFetched(const DownloadResult& result)
{
    m_manifestFetch->deleteLater();
    m_manifestFetch = nullptr;
    const QString target = paths().manifestFile();
    // Only a complete answer lands at the target, so a file there is the manifest.
    if (!QFileInfo(target).isFile()) {
        m_serverWaiting.attemptFailedAt(m_clock.elapsed(),
                                        ServerWaiting::failureOf(result.httpStatus, result.transient));
        showManifestWaiting();
        return;
    }
    m_serverWaiting.attemptSucceeded();
    m_records.manifest = Manifest::read(target);
    m_records.manifestRead = true;
    m_records.serverUnreachable = false;
    m_records.serverError = false;
    const ManifestRecord& manifest = m_records.manifest;
    setCaption(Label15, manifest.gg);
    setCaption(Label5, Manifest::versionText(manifest.tq_cn_ver, manifest.tq_cn_build));
    setCaption(Label10, manifest.cx_ver);
    Timer3->stop();
}

void Form1::showManifestWaiting()
{
    m_records.serverUnreachable = m_serverWaiting.unreachableAt(m_clock.elapsed());
    m_records.serverError =
        m_records.serverUnreachable && m_serverWaiting.lastFailure() == ServerWaiting::Failure::ServerError;
    const QString announcement =
        ServerWaiting::announcementText(m_records.serverUnreachable, m_serverWaiting.lastFailure());
    if (Label15->text() != announcement)
        setCaption(Label15, announcement);
    setCaption(Label5, ServerWaiting::versionText());
    setCaption(Label10, ServerWaiting::versionText());
}

void Form1::Command2_Click()
{
    // One update dialog per updater: while its installation runs, opening it again shows that
    // installation and its progress, and nothing can start a second one.
    if (m_updateDialog && !m_updateDialog->isBusy())
        delete m_updateDialog;
    if (!m_updateDialog)
        m_updateDialog = new Form3(*this, this);
    m_updateDialog->exec();
    if (m_updateDialog && !m_updateDialog->isBusy())
        delete m_updateDialog;
}

void Form1::Command3_Click()
{
    Browser::open(this, AppInfo::officialSiteAddress());
}

void Form1::Command4_Click()
{
    Form2 dialog(this);
    dialog.exec();
}

void Form1::Label11_Click()
{
    switch (SelfUpdate::decide(Label10->text(), Label8->text())) {
    case SelfUpdate::Action::NotKnownYet:
        MessageBox::notice(this, SelfUpdate::notKnownNotice());
        break;
    case SelfUpdate::Action::UpToDate:
        MessageBox::notice(this, SelfUpdate::upToDateNotice());
        break;
    case SelfUpdate::Action::Download:
        // The version came with the manifest, so waiting will not mend a bad address.
        if (!Browser::isWebAddress(m_records.manifest.cx_dl))
            MessageBox::notice(this, SelfUpdate::unusableAddressNotice(m_records.manifest.cx_dl));
        else
            FileDownloadDialog::start(this, m_records.manifest.cx_dl, FileDownloadDialog::Saving::Program,
                                      SelfUpdate::savedNextStep());
        break;
    case SelfUpdate::Action::Nothing:
        break;
    }
}
