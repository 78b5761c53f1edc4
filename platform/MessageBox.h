#pragma once

#include <QString>

class QWidget;

// The program's modal message boxes. Each shows a real QMessageBox, titled with the program
// title unless a title is given, its text as plain text (never markup); Qt's own button texts
// come from the Chinese translation.
namespace MessageBox {

// Plain notice: OK only, no icon.
void notice(QWidget* parent, const QString& text, const QString& title = {});

// Error notice: OK only, critical icon.
void critical(QWidget* parent, const QString& text, const QString& title = {});

// A notice of something that went wrong, with an "打开日志" button beside OK: the details are in the
// updater log, not in the box. The button opens the log in the system's viewer and leaves the box
// open; OK closes it.
void noticeWithLog(QWidget* parent, const QString& text, const QString& logFile, const QString& title = {});
void criticalWithLog(QWidget* parent, const QString& text, const QString& logFile, const QString& title = {});

// Yes/No with the question icon; true only for Yes.
bool askYesNo(QWidget* parent, const QString& text, const QString& title = {});
// The same question with buttons that say what they do.
bool askYesNo(QWidget* parent, const QString& text, const QString& title, const QString& yesText,
              const QString& noText);

} // namespace MessageBox
