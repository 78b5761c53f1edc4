#pragma once

#include <QRect>
#include <QString>

class QObject;
class QPushButton;
class QTimer;
class QWidget;

// The controls every window of the program is made of, named as the windows refer to them.
namespace WindowParts {

// A KeyboardButton: Enter presses it when it has the focus, in a plain window as in a dialog.
QPushButton* button(QWidget* parent, const char* name, const QString& text, const QRect& geometry);

// A stopped timer; the window decides when it runs.
QTimer* timer(QObject* parent, const char* name, int intervalMs);

// Puts a fixed-size window in the middle of its screen's available area.
void centreOnScreen(QWidget* window);

} // namespace WindowParts
