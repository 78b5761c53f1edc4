/*
 * Shows modal message boxes with plain text, the application's name standing in for an empty
 * title. The public functions only choose icon, buttons and texts; show() builds the ordinary
 * boxes and showWithLog() those that can also open a log file. Each call blocks in exec() until
 * the user has answered.
 */
#include "platform/MessageBox.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace MessageBox {
namespace {

// Returns the button that ended the box. Empty yesText or noText keeps Qt's own label, and the
// button() checks let boxes without Yes or No share this code.
QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 const QString& title, QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton defaultButton, const QString& yesText = {},
                                 const QString& noText = {})
{
    QMessageBox box(icon, title.isEmpty() ? QCoreApplication::applicationName() : title, text, buttons,
                    parent);
    // Messages quote texts from the manifest, the server and the file system. Left to guess, the
    // box would render one that looks like markup, and a link in it would open whatever it names.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    if (!yesText.isEmpty() && box.button(QMessageBox::Yes))
        box.button(QMessageBox::Yes)->setText(yesText);
    if (!noText.isEmpty() && box.button(QMessageBox::No))
        box.button(QMessageBox::No)->setText(noText);
    // With standard buttons only, exec() returns the StandardButton value of the one pressed, so
    // the cast is exact.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void showWithLog(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& logFile,
                 const QString& title)
{
    QMessageBox box(icon, title.isEmpty() ? QCoreApplication::applicationName() : title, text,
                    QMessageBox::Ok | QMessageBox::Open, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.button(QMessageBox::Open)->setText(QStringLiteral("打开日志"));
    // A log that is not there (nothing was written, or it was removed) has no button to offer.
    box.button(QMessageBox::Open)->setEnabled(QFileInfo(logFile).isFile());
    // Pressing Open closes the box like any button, so the loop shows it again after handing the
    // log to the desktop: the message stays at hand until another answer ends it. The path is made
    // absolute because a file URL does not depend on the working directory.
    while (box.exec() == QMessageBox::Open)
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(logFile).absoluteFilePath()));
}

} // namespace

void noticeWithLog(QWidget* parent, const QString& text, const QString& logFile, const QString& title)
{
    showWithLog(parent, QMessageBox::NoIcon, text, logFile, title);
}

void criticalWithLog(QWidget* parent, const QString& text, const QString& logFile, const QString& title)
{
    showWithLog(parent, QMessageBox::Critical, text, logFile, title);
}

void notice(QWidget* parent, const QString& text, const QString& title)
{
    show(parent, QMessageBox::NoIcon, text, title, QMessageBox::Ok, QMessageBox::Ok);
}

void critical(QWidget* parent, const QString& text, const QString& title)
{
    show(parent, QMessageBox::Critical, text, title, QMessageBox::Ok, QMessageBox::Ok);
}

bool askYesNo(QWidget* parent, const QString& text, const QString& title)
{
    // Yes is the default button, so Enter agrees; any result other than Yes counts as no.
    return show(parent, QMessageBox::Question, text, title, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::Yes) == QMessageBox::Yes;
}

// Same question with the caller's own button labels; the labels change only what is shown, and the
// answer is still compared with the Yes button.
bool askYesNo(QWidget* parent, const QString& text, const QString& title, const QString& yesText,
              const QString& noText)
{
    return show(parent, QMessageBox::Question, text, title, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::Yes, yesText, noText) == QMessageBox::Yes;
}

} // namespace MessageBox
