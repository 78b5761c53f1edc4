#include "app/Form1.h"
#include "core/AppInfo.h"
#include "platform/FirstPaint.h"
#include "platform/ProcessEnd.h"
#include "platform/RunOnlySettings.h"
#include "platform/ShutdownSignals.h"
#include "ui/Fonts.h"
#include "ui/QtChinese.h"

#include <QApplication>
#include <QTextStream>

namespace {

int run(int argc, char* argv[])
{
    QApplication app(argc, argv);
    AppInfo::identifyApplication();
    // The program keeps nothing between runs, not even what Qt's file dialog would remember.
    const RunOnlySettings runOnlySettings;
    if (!runOnlySettings.isValid())
        QTextStream(stderr) << "tqcn-updater: no temporary folder for this run's settings\n";
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/pictures/icon48.png")));
    QApplication::setFont(Fonts::standard());
    if (!installQtChinese())
        QTextStream(stderr) << "tqcn-updater: Qt's Chinese translation (qt6-translations-l10n) is missing\n";

    Form1 window(QCoreApplication::applicationDirPath());
    if (!window.load())
        return 1;
    // Log-off, shut-down or a terminal's Ctrl+C close the window like its close box does.
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &window, &QWidget::close);
    // The start-up benchmark times the start to the first paint; nothing else sets this.
    if (qEnvironmentVariableIsSet("TQCN_BENCH_FIRST_PAINT"))
        FirstPaint::then(&window, [] { QTextStream(stderr) << "first-paint" << Qt::endl; });
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // Everything the program owns is gone by the time run returns.
    endProcess(run(argc, argv));
}
