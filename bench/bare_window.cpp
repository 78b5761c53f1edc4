// The start-up benchmark's peer: a bare Qt window with a label, started and timed the same way as
// the updater (it reports its first paint on standard error). With --chinese the label is Chinese,
// which costs a first look into a Chinese font, as any window of this program does.
#include "platform/FirstPaint.h"

#include <QApplication>
#include <QLabel>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    auto* layout = new QVBoxLayout(&window);
    const bool chinese = app.arguments().contains(QStringLiteral("--chinese"));
    layout->addWidget(new QLabel(
        chinese ? QStringLiteral("TerraQuill汉化更新程序") : QStringLiteral("TerraQuill"), &window));
    window.resize(500, 414);
    FirstPaint::then(&window, [] { QTextStream(stderr) << "first-paint" << Qt::endl; });
    window.show();
    return app.exec();
}
