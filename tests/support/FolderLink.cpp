/*
 * Makes, tests and removes folder links on three kinds of system: Unix with symbolic links,
 * Windows with junctions, and Wine with links made by programs of the host. Windows commands are
 * run to their end and judged by exit code. Host programs under Wine can only be started, so their
 * effect is polled for. linkLeadsTo() confirms new links on Windows and Wine by looking through
 * them.
 */
#include "tests/support/FolderLink.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <functional>
#include <string>

#ifdef Q_OS_WIN
namespace {

bool run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started at all or takes longer than 30 s.
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return true;
}

// Wine keeps links as links of the host and starts host programs as well as Windows ones, though it
// cannot wait for them: their effect is watched for instead.
bool underWine()
{
    return runningUnderWine();
}

QString hostPath(const QString& path)
{
    // Turns a Windows path into the host's form, which ln and rm need. An empty result means
    // failure, and startOnHost() then starts nothing.
    QString host;
    return run(QStringLiteral("winepath"), {QStringLiteral("-u"), QDir::toNativeSeparators(path)}, &host)
               ? host
               : QString();
}

bool startOnHost(const QString& program, const QStringList& options, const QStringList& paths)
{
    // Options are passed as they are and only the paths are translated. True means no more than
    // started, so callers follow up with eventually().
    QStringList arguments = options;
    for (const QString& path : paths) {
        const QString host = hostPath(path);
        if (host.isEmpty())
            return false;
        arguments << host;
    }
    // Host programs have no .exe, which the system would add if it searched for the program.
    const std::wstring application = QDir::toNativeSeparators(program).toStdWString();
    QProcess process;
    // The lambda holds application by reference and its pointer is used during startDetached(), so
    // the string must live until that call returns.
    process.setCreateProcessArgumentsModifier([&application](QProcess::CreateProcessArguments* how) {
        how->applicationName = application.c_str();
    });
    process.setProgram(program);
    process.setArguments(arguments);
    return process.startDetached();
}

bool eventually(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(10'000);
    // The condition is tested before the deadline, so something already done returns at once.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

} // namespace
#endif

bool makeFolderLink(const QString& target, const QString& link)
{
#ifdef Q_OS_WIN
    if (underWine())
        return startOnHost(QStringLiteral("Z:/bin/ln"), {QStringLiteral("-s")}, {target, link}) &&
               eventually([&] { return linkLeadsTo(link, target); });
    // mklink is built into cmd and is no program of its own. It takes the link before the target,
    // the reverse of ln, and would read forward slashes as options.
    return run(QStringLiteral("cmd"), {QStringLiteral("/c"), QStringLiteral("mklink"), QStringLiteral("/J"),
                                       QDir::toNativeSeparators(link), QDir::toNativeSeparators(target)}) &&
           linkLeadsTo(link, target);
#else
    return QFile::link(target, link);
#endif
}

bool linkLeadsTo(const QString& link, const QString& target)
{
    // A fresh name for each call ensures that a file seen through link is this one and no
    // leftover.
    const QString probe = QStringLiteral("probe-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QFile file(target + u'/' + probe);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    // The probe is removed before returning, whether it was seen or not. False can also mean that
    // target is missing or cannot be written to.
    const bool seen = QFileInfo::exists(link + u'/' + probe);
    file.remove();
    return seen;
}

bool removeFolderLink(const QString& link)
{
#ifdef Q_OS_WIN
    // Without a recursive option rm refuses a real folder, so only a link can be removed here.
    if (underWine())
        return startOnHost(QStringLiteral("Z:/bin/rm"), {}, {link}) &&
               eventually([&] { return !QFileInfo::exists(link); });
    return QDir().rmdir(link); // a junction's removal leaves what it leads to
#else
    return QFile::remove(link);
#endif
}

bool runningUnderWine()
{
#ifdef Q_OS_WIN
    // Wine usually maps drive Z: to the root of the host, where ln is found; it is the same
    // program that makeFolderLink() starts.
    return QFileInfo::exists(QStringLiteral("Z:/bin/ln"));
#else
    return false;
#endif
}
