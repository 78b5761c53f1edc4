// The main window's close sequence: downloads end at once, a running installation is let finish
// (or, after a long wait and the player's say, stopped), and the temporary files go.
#include "app/Form1.h"

#include "app/Lifecycle.h"
#include "core/AppInfo.h"
#include "core/UpdateLog.h"
#include "install/Form3.h"
#include "install/InstallationOwner.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"
#include "ui/Fonts.h"
#include "ui/ReentryGuard.h"
#include "ui/Twips.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QProcess>
#include <QTimer>

#include <algorithm>

void Form1::closeEvent(QCloseEvent* event)
{
    // Downloads end at once: a running manifest fetch, and the update dialog's package download
    // (closing the dialog cancels it and keeps what arrived).
    delete m_manifestFetch;
    m_manifestFetch = nullptr;
    // A recovery that ends while closing starts no probe and shows nothing.
    if (m_owner) {
        m_owner->disconnect(this);
        m_owner->stopTrying();
    }
    if (auto* dialog = findChild<Form3*>(); dialog && dialog->isVisible())
        dialog->reject();

    // An installation still being extracted is let finish: stopping it half-way would leave a
    // mixture of old and new files behind. A version probe's extraction ends first too, or its file
    // would appear after the temporary files have been removed.
    if (m_waitingForExtractors) {
        event->ignore(); // already closing
        return;
    }
    Timer1->stop(); // no new probe extraction meanwhile
    waitForExtractors();

    Timer1->stop();
    Timer2->stop();
    Timer3->stop();
    if (!installFolder().isEmpty() && m_owner && m_owner->owns()) {
        const QStringList left = Lifecycle::removeTemporaryFiles(paths());
        if (!left.isEmpty())
            MessageBox::notice(this, Lifecycle::temporaryFilesLeftMessage(left, false));
    }
    event->accept();
}

void Form1::waitForExtractors()
{
    // The update dialog's check after its installation belongs to it: its outcome is told before
    // the program ends.
    const auto isRunning = [this] {
        const auto running = findChildren<QProcess*>();
        return std::any_of(running.begin(), running.end(),
                           [](const QProcess* p) { return p->state() != QProcess::NotRunning; }) ||
               (m_updateDialog && m_updateDialog->isBusy());
    };
    if (!isRunning())
        return;
    // Let run: an installation ends by itself in a few seconds, and a stopped one has to be undone
    // at the next start. The window says why closing takes a moment. Only when it takes far longer
    // (a hung disk) may the player stop it: the journal makes that safe.
    const ReentryGuard waiting(m_waitingForExtractors);
    QWidget notice(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    notice.setObjectName(QStringLiteral("ClosingNotice"));
    notice.setWindowTitle(AppInfo::programTitle());
    notice.setWindowModality(Qt::ApplicationModal);
    notice.setFont(Fonts::standard());
    const QString waitingText = QStringLiteral("正在完成安装，请稍候……");
    auto* text = new QLabel(waitingText, &notice);
    text->setObjectName(QStringLiteral("ClosingNoticeText"));
    text->setAlignment(Qt::AlignCenter);
    text->setTextFormat(Qt::PlainText);
    notice.setFixedSize(Twips::toPx(3600), Twips::toPx(1200));
    text->setGeometry(0, 0, notice.width(), notice.height());
    // How far the installation is, as the update dialog would show it.
    const auto showProgress = [&] {
        const QString progress = m_updateDialog ? m_updateDialog->progressText() : QString();
        const QString shown = progress.isEmpty() ? waitingText : waitingText + u'\n' + progress;
        if (text->text() != shown)
            text->setText(shown);
    };
    showProgress();
    notice.move(geometry().center() - notice.rect().center());

    for (;;) {
        notice.show();
        QEventLoop loop;
        QTimer poll;
        QElapsedTimer waited;
        waited.start();
        connect(&poll, &QTimer::timeout, &loop, [&] {
            showProgress();
            if (!isRunning() || waited.elapsed() >= m_closeWaitMs)
                loop.quit();
        });
        poll.start(100);
        loop.exec();
        if (!isRunning())
            return;
        notice.hide();
        if (MessageBox::askYesNo(this, Lifecycle::closeWaitQuestion(m_closeWaitMs / 1000),
                                 AppInfo::programTitle()))
            break;
    }
    stopExtractors();
}

void Form1::stopExtractors()
{
    // The dialog would take the stopped installation for a failed one and say so on the way out.
    delete m_updateDialog;
    const UpdateLog log(paths().logFile());
    for (QProcess* process : findChildren<QProcess*>()) {
        if (process->state() == QProcess::NotRunning)
            continue;
        log.write(QStringLiteral("关闭程序：解压程序仍未结束，已按玩家的选择中止；下次启动时将自动恢复"));
        process->kill();
        process->waitForFinished(5000);
    }
}
