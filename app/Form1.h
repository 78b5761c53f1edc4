#pragma once

#include <QWidget>

class Form1 : public QWidget
{
    Q_OBJECT
public:
    explicit Form1(QString programFolder, QWidget* parent = nullptr);

private:
    QString m_programFolder;
};
