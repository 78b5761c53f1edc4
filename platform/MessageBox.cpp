#include "platform/MessageBox.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace MessageBox {
namespace {

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 const QString& title, QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title.isEmpty() ? QCoreApplication::applicationName() : title, text, buttons,
                    parent);
    // Messages quote texts from the manifest, the server and the file system. Left to guess, the
    // box would render one that looks like markup, and a link in it would open whatever it names.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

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
    return show(parent, QMessageBox::Question, text, title, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::Yes) == QMessageBox::Yes;
}

} // namespace MessageBox
