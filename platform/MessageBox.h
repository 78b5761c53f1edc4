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

// Yes/No with the question icon; true only for Yes.
bool askYesNo(QWidget* parent, const QString& text, const QString& title = {});
// The same question with buttons that say what they do.
bool askYesNo(QWidget* parent, const QString& text, const QString& title, const QString& yesText,
              const QString& noText);

} // namespace MessageBox
