// What the update dialog offers before the click: the line below the button that says what a click
// does now, with what it asks the server about the package without downloading it (its size, and
// whether a package that proved bad has been replaced since).
#include "install/Form3.h"

#include "core/UpdateLog.h"
#include "install/BadPackage.h"
#include "install/PackageCheck.h"
#include "install/ReadyLine.h"
#include "install/UpdateHost.h"
#include "install/UpdateSteps.h"
#include "install/UpdateTexts.h"
#include "manifest/UpdateServer.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"
#include "platform/ServerFileFacts.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace {

// A plain question about one file: an answer that takes longer is no answer.
constexpr int probeTimeLimitMs = 15000;

} // namespace

// Whether the localization the manifest offers is the one installed: its core library is there.
void Form3::checkInstalledVersion()
{
    m_latestInstalled = false;
    const ManifestRecord& m = m_host.records().manifest;
    if (m_host.records().manifestRead && !m.tq_cn_md5_2.isEmpty())
        m_installedCheck->start(m_host.paths().coreLibrary());
}

void Form3::installedChecked(const PackageCheck::Outcome& outcome)
{
    m_latestInstalled = !outcome.digest.isEmpty() &&
                        UpdateSteps::digestsMatch(outcome.digest, m_host.records().manifest.tq_cn_md5_2);
    refreshReadyLine();
}

bool Form3::isWaitingForClick() const
{
    return !isBusy() && m_host.writeRefusal().isEmpty() && Command1->isEnabled() && !m_waitingForProbe &&
           !m_settling;
}

// Below the button while it waits for a click: what the click does now. A manifest still on its
// way is waited for here, and the check of what is installed starts once it has come.
void Form3::refreshReadyLine()
{
    const UpdaterRecords& records = m_host.records();
    if (records.manifestRead && m_readyRefresh->isActive()) {
        m_readyRefresh->stop();
        checkInstalledVersion();
    } else if (!records.manifestRead && !m_readyRefresh->isActive()) {
        m_readyRefresh->start();
    }
    if (!isWaitingForClick())
        return;
    ReadyLine::Facts facts;
    facts.manifestRead = records.manifestRead;
    facts.serverUnreachable = records.serverUnreachable;
    if (records.manifestRead && UpdateSteps::isVersionName(records.manifest.tq_cn_ver) &&
        UpdateSteps::isPlainName(records.manifest.tq_cn_build)) {
        const QString package =
            m_host.paths().packageFile(records.manifest.tq_cn_ver, records.manifest.tq_cn_build);
        facts.version = records.manifest.tq_cn_ver;
        facts.packageHere = QFileInfo(package).isFile();
        facts.keptBytes = QFileInfo(Downloader::partPath(package)).size();
        facts.packageSize = m_packageSize;
        facts.latestInstalled = m_latestInstalled;
        facts.serverPackageBad = BadPackage::recall(package, records.manifest.tq_cn_md5_1).has_value();
        if (!facts.packageHere && facts.keptBytes <= 0 && !facts.serverPackageBad)
            learnPackageSize();
    }
    // A word on how the last attempt ended stays until the next click.
    setProgress(m_readyNote.isEmpty() ? ReadyLine::text(facts) : m_readyNote);
}

void Form3::showReadyNote(const QString& note)
{
    m_readyNote = note;
    refreshReadyLine();
}

QUrl Form3::packageAddress() const
{
    const ManifestRecord& m = m_host.records().manifest;
    return UpdateServer::packageUrl(m_host.serverBase(), m.tq_cn_ver, m.tq_cn_build);
}

// The size to offer before the click, when nothing here tells it.
void Form3::learnPackageSize()
{
    const UpdaterRecords& records = m_host.records();
    if (m_sizeAsked || !records.manifestRead || !UpdateSteps::isVersionName(records.manifest.tq_cn_ver) ||
        !UpdateSteps::isPlainName(records.manifest.tq_cn_build))
        return;
    // Asked once per dialog: a server that cannot say now is not asked again at every refresh.
    m_sizeAsked = true;
    auto* probe = new ServerFileProbe(packageAddress(), probeTimeLimitMs, this);
    connect(probe, &ServerFileProbe::finished, this, [this, probe](const ServerFileFacts& facts) {
        probe->deleteLater();
        if (facts.outcome == ServerFileFacts::Outcome::Ok && facts.size > 0) {
            m_packageSize = facts.size;
            refreshReadyLine();
        }
    });
    probe->start();
}

// The server's copy proved bad: what the server says of it now is kept with the judgement, so that
// a later click downloads only once the server serves another file.
void Form3::rememberBadPackage(BadPackage::Kind kind, const QString& keptFile)
{
    const QString package = m_host.paths().packageFile(m_host.records().manifest.tq_cn_ver,
                                                       m_host.records().manifest.tq_cn_build);
    const QString md5 = m_host.records().manifest.tq_cn_md5_1;
    const qint64 judgedSize = keptFile.isEmpty() ? -1 : QFileInfo(keptFile).size();
    const QString logFile = m_host.paths().logFile();
    // The answer is kept even when the dialog is closed meanwhile: the probe belongs to the window
    // that opened it.
    auto* probe =
        new ServerFileProbe(packageAddress(), probeTimeLimitMs, parentWidget() ? parentWidget() : this);
    connect(probe, &ServerFileProbe::finished, probe,
            [probe, package, md5, kind, judgedSize, logFile,
             dialog = QPointer<Form3>(this)](const ServerFileFacts& facts) {
                probe->deleteLater();
                const UpdateLog log(logFile);
                QString error;
                if (BadPackage::remember(package, md5, kind, facts, judgedSize, &error))
                    log.write(QStringLiteral("记下有问题的汉化包（%1）：%2")
                                  .arg(BadPackage::kindName(kind), facts.logText()));
                else
                    log.write(QStringLiteral("未能记下有问题的汉化包：%1").arg(error));
                if (dialog)
                    dialog->refreshReadyLine();
            });
    probe->start();
}

void Form3::askWhetherServerPackageChanged(const QString& package, const BadPackage::Record& judged)
{
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    setFocus(); // not a mirror, whose Enter would open a web page
    ProgressBar->setRange(0, 0);
    ProgressBar->show();
    setProgress(UpdateTexts::askingServerAboutPackage());
    m_badPackageProbe = new ServerFileProbe(packageAddress(), probeTimeLimitMs, this);
    connect(m_badPackageProbe, &ServerFileProbe::finished, this,
            [this, package, judged](const ServerFileFacts& facts) {
                m_badPackageProbe->deleteLater();
                m_badPackageProbe = nullptr;
                serverPackageAnswered(package, judged, facts);
            });
    m_badPackageProbe->start();
}

void Form3::serverPackageAnswered(const QString& package, const BadPackage::Record& judged,
                                  const ServerFileFacts& facts)
{
    const UpdateLog log(m_host.paths().logFile());
    log.write(QStringLiteral("询问服务器上的汉化包是否已更换：%1").arg(facts.logText()));
    switch (BadPackage::compare(judged, facts)) {
    case BadPackage::ServerCopy::Changed:
        log.write(QStringLiteral("服务器上的汉化包已更换，重新下载"));
        BadPackage::forget(package);
        fetchOrCheck(package);
        return;
    case BadPackage::ServerCopy::Unchanged:
        log.write(QStringLiteral("服务器上仍是上次有问题的汉化包（%1），不再下载")
                      .arg(BadPackage::kindName(judged.kind)));
        MessageBox::noticeWithLog(
            this, UpdateTexts::serverPackageStillBad(judged.kind == BadPackage::Kind::Damaged),
            m_host.paths().logFile());
        break;
    case BadPackage::ServerCopy::CannotTell:
        MessageBox::notice(this, UpdateTexts::serverNotAnswering());
        break;
    }
    if (isVisible())
        backToReady();
}
