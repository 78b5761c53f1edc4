#include "platform/FileDownloadDialog.h"

#include "platform/Browser.h"
#include "platform/Downloader.h"
#include "platform/MessageBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QStandardPaths>

namespace {

// Whoever may read the program may run it, as for a program a package manager installs. Where
// files carry no such bit (Windows) this changes nothing.
bool markExecutable(const QString& path)
{
    QFile::Permissions permissions = QFile::permissions(path);
    if (permissions & QFile::ReadOwner)
        permissions |= QFile::ExeOwner | QFile::ExeUser;
    if (permissions & QFile::ReadGroup)
        permissions |= QFile::ExeGroup;
    if (permissions & QFile::ReadOther)
        permissions |= QFile::ExeOther;
    return QFile::setPermissions(path, permissions);
}

QString downloadFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !folder.isEmpty() && QDir(folder).exists() ? folder : QDir::homePath();
}

} // namespace

FileDownloadDialog* FileDownloadDialog::start(QWidget* parent, const QString& address, Saving saving,
                                              const QString& nextStep)
{
    const QUrl url = Browser::webAddress(address);
    if (url.isEmpty()) {
        const QString shown = address.isEmpty() ? QStringLiteral("（空）") : address;
        MessageBox::notice(parent, QStringLiteral("无法下载：地址“%1”不是 http 或 https 网址。").arg(shown));
        return nullptr;
    }
    auto* dialog = new FileDownloadDialog(parent, url, saving, nextStep);
    dialog->askForTarget();
    return dialog;
}

QString FileDownloadDialog::defaultFileName(const QUrl& url)
{
    const QString name = url.fileName();
    return name.isEmpty() ? QStringLiteral("tqcn-updater-download") : name;
}

// Without a parent window the application holds the object until it deletes itself.
FileDownloadDialog::FileDownloadDialog(QWidget* parentWidget, QUrl url, Saving saving, QString nextStep)
    : QObject(parentWidget ? static_cast<QObject*>(parentWidget) : QCoreApplication::instance()),
      m_parentWidget(parentWidget), m_url(std::move(url)), m_saving(saving), m_nextStep(std::move(nextStep))
{}

FileDownloadDialog::~FileDownloadDialog()
{
    // The windows belong to the parent window; when this object goes first, they go with it.
    // The downloader, a child, aborts a running transfer and leaves no file.
    delete m_saveDialog;
    delete m_progressDialog;
}

void FileDownloadDialog::askForTarget()
{
    const QString name = defaultFileName(m_url);
    m_saveDialog = new QFileDialog(m_parentWidget, QStringLiteral("保存文件"));
    m_saveDialog->setObjectName(QLatin1String(saveDialogName));
    // Qt's own dialog looks the same on every desktop and can be driven by tests.
    m_saveDialog->setOption(QFileDialog::DontUseNativeDialog);
    m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
    m_saveDialog->setFileMode(QFileDialog::AnyFile);
    m_saveDialog->setNameFilter(QStringLiteral("所有文件 (*)"));
    m_saveDialog->setLabelText(QFileDialog::LookIn, QStringLiteral("保存在："));
    m_saveDialog->setLabelText(QFileDialog::FileName, QStringLiteral("文件名："));
    m_saveDialog->setLabelText(QFileDialog::FileType, QStringLiteral("保存类型："));
    m_saveDialog->setLabelText(QFileDialog::Accept, QStringLiteral("保存"));
    m_saveDialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    m_saveDialog->setDirectory(downloadFolder());
    m_saveDialog->selectFile(name);

    connect(m_saveDialog, &QFileDialog::fileSelected, this, &FileDownloadDialog::startDownload);
    connect(m_saveDialog, &QFileDialog::rejected, this, &QObject::deleteLater);
    connect(m_saveDialog, &QDialog::finished, m_saveDialog, &QObject::deleteLater);
    // open(), not exec(): the caller's handler returns while the user chooses.
    m_saveDialog->open();
}

void FileDownloadDialog::startDownload(const QString& targetPath)
{
    m_targetPath = targetPath;
    m_downloader = new Downloader(m_url, targetPath, {}, this);

    m_progressDialog = new QProgressDialog(m_parentWidget);
    m_progressDialog->setObjectName(QLatin1String(progressDialogName));
    m_progressDialog->setWindowTitle(QStringLiteral("正在下载 - %1").arg(QFileInfo(targetPath).fileName()));
    m_progressDialog->setLabelText(QStringLiteral("正在连接服务器……"));
    m_progressDialog->setCancelButtonText(QStringLiteral("取消"));
    // Like the system's download window it does not hold up the rest of the program.
    m_progressDialog->setWindowModality(Qt::NonModal);
    m_progressDialog->setAutoClose(false);
    m_progressDialog->setAutoReset(false);
    m_progressDialog->setMinimumDuration(0);
    m_progressDialog->setRange(0, 0);
    m_progressDialog->setMinimumWidth(420);
    connect(m_progressDialog, &QProgressDialog::canceled, this, [this] {
        m_cancelledByUser = true;
        m_downloader->cancel();
    });
    connect(m_downloader, &Downloader::progress, this, &FileDownloadDialog::onProgress);
    connect(m_downloader, &Downloader::finished, this, &FileDownloadDialog::onFinished);

    m_progressDialog->show();
    m_meter.restart();
    m_downloader->start();
}

void FileDownloadDialog::onProgress(qint64 received, qint64 total)
{
    if (!m_progressDialog || m_cancelledByUser)
        return;
    m_meter.update(received, total);
    // "已下载 12.3 MB / 85.0 MB（14%）", then speed and time left once they are known.
    QString text = QStringLiteral("已下载 ") + TransferMeter::text(received, total, -1, -1);
    if (total > 0) {
        m_progressDialog->setRange(0, 1000);
        m_progressDialog->setValue(int(qBound(qint64(0), received * 1000 / total, qint64(1000))));
        text += QStringLiteral("（%1%）").arg(received * 100 / total);
    }
    if (m_meter.bytesPerSecond() >= 0)
        text += QStringLiteral(" · ") + TransferMeter::speedText(m_meter.bytesPerSecond());
    if (m_meter.secondsLeft() >= 0)
        text += QStringLiteral(" · ") + TransferMeter::timeLeftText(m_meter.secondsLeft());
    m_progressDialog->setLabelText(text);
}

void FileDownloadDialog::onFinished(const DownloadResult& result)
{
    delete m_progressDialog;
    // The user pressed "取消" and the downloader has left no file: nothing to report. A press that
    // came after the file was already in place did not stop anything, and the file is reported.
    if (!m_cancelledByUser || result.ok) {
        if (result.ok && m_saving == Saving::Program && !markExecutable(m_targetPath))
            MessageBox::notice(m_parentWidget, QStringLiteral("下载完成：%1\n\n未能把它设为可执行文件，"
                                                              "请在文件属性中允许将其作为程序运行。")
                                                   .arg(QDir::toNativeSeparators(m_targetPath)));
        else if (result.ok)
            MessageBox::notice(m_parentWidget,
                               QStringLiteral("下载完成：%1").arg(QDir::toNativeSeparators(m_targetPath)) +
                                   (m_nextStep.isEmpty() ? QString() : QStringLiteral("\n\n") + m_nextStep));
        else
            MessageBox::critical(m_parentWidget, QStringLiteral("下载失败：%1").arg(result.error));
    }
    deleteLater();
}
