#pragma once

#include <QDialog>

// The sponsor dialog: three payment codes side by side, nothing to click.
class Form2 : public QDialog
{
    Q_OBJECT
public:
    explicit Form2(QWidget* parent = nullptr);
};
