#pragma once

#include "platform/TransferMeter.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class Downloader;
class QFileDialog;
class QProgressDialog;
class QWidget;
struct DownloadResult;

// The program's file download dialog, handed an address to fetch for the user: it asks where
// to save (a Qt save dialog, default folder the user's download folder, default name the
// address's last path segment), downloads with a progress window that can be cancelled, and
// reports the outcome in a message box. The caller's handler does not wait for any of it.
class FileDownloadDialog : public QObject
{
    Q_OBJECT
public:
    // Object names, so that tests and the demo can find the two windows.
    static constexpr const char* saveDialogName = "tqcnSaveDialog";
    static constexpr const char* progressDialogName = "tqcnDownloadProgress";

    enum class Saving
    {
        File,    // saved as it comes
        Program, // marked executable once saved, where the platform has that bit
    };

    // Shows the save dialog and returns at once. The returned object deletes itself when the
    // user cancels or the download has been reported (hold it in a QPointer). Any address a
    // browser would take is accepted (see Browser::webAddress); one that is not http(s) gets a
    // message instead, and nullptr comes back.
    // nextStep, when given, follows the saved file's path in the success message: what the user
    // is to do with the file.
    static FileDownloadDialog* start(QWidget* parent, const QString& address, Saving saving = Saving::File,
                                     const QString& nextStep = {});

    // The address's last path segment, or "tqcn-updater-download" when it has none.
    static QString defaultFileName(const QUrl& url);

    ~FileDownloadDialog() override;

private:
    FileDownloadDialog(QWidget* parentWidget, QUrl url, Saving saving, QString nextStep);
    void askForTarget();
    void startDownload(const QString& targetPath);
    void onProgress(qint64 received, qint64 total);
    void onFinished(const DownloadResult& result);

    QPointer<QWidget> m_parentWidget;
    const QUrl m_url;
    const Saving m_saving;
    const QString m_nextStep;
    QString m_targetPath;
    QPointer<QFileDialog> m_saveDialog;
    QPointer<QProgressDialog> m_progressDialog;
    Downloader* m_downloader = nullptr; // child
    bool m_cancelledByUser = false;
    TransferMeter m_meter;
};
