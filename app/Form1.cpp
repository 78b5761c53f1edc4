#include "app/Form1.h"

Form1::Form1(QString programFolder, QWidget* parent) : QWidget(parent), m_programFolder(std::move(programFolder))
{
}
