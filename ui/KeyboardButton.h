#pragma once

#include <QPushButton>

// The program's push button, the same in a plain window as in a dialog: Enter and Return press
// the focused button (and only that one: there is no default button), and the focused button
// shows a focus ring that is plain to see.
class KeyboardButton : public QPushButton
{
    Q_OBJECT
public:
    explicit KeyboardButton(const QString& text, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
