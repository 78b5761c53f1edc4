#include "extract/ExtractorLauncher.h"

#include "core/InstallPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

namespace ExtractorLauncher {

namespace {

const QString kResource = QStringLiteral(":/CUSTOM/101");

QString quoted(const QString& text)
{
    return u'"' + text + u'"';
}

QString startFailure(const QString& program, const QString& reason)
{
    return QStringLiteral("无法启动解压程序 %1：%2。请删除该文件后重试。")
        .arg(QDir::toNativeSeparators(program), reason);
}

// A whole package is installed as one transaction staged in the working folder, which the
// extractor learns from its environment: its command line stays the one every extraction uses.
// A single member (the probe) is extracted directly, whatever the updater's own environment says.
QProcessEnvironment environmentFor(const InstallPaths& paths, const std::optional<QString>& member)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (member)
        environment.remove(workFolderVariable());
    else
        environment.insert(workFolderVariable(), QDir::toNativeSeparators(paths.workingFolder()));
    return environment;
}

} // namespace

QString workFolderVariable()
{
    return QStringLiteral("TQCN_WORK_FOLDER");
}

QString commandLine(const QString& extractorFile, const QString& source, const std::optional<QString>& member,
                    const QString& target)
{
    QString line = quoted(extractorFile) + QStringLiteral(" x -r -o+ ") + quoted(source);
    if (member)
        line += u' ' + quoted(*member);
    return line + u' ' + quoted(target);
}

QStringList arguments(const QString& source, const std::optional<QString>& member, const QString& target)
{
    QStringList list{QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), source};
    if (member)
        list << *member;
    list << target;
    return list;
}

bool writeExtractorIfMissing(const QString& extractorFile, QString* error)
{
    if (QFileInfo(extractorFile).isFile())
        return true;

    const auto fail = [&](const QString& reason) {
        if (error)
            *error = QStringLiteral(
                         "无法写出解压程序 %1：%2。请确认该文件夹存在、可以写入且磁盘空间充足，然后重试。")
                         .arg(QDir::toNativeSeparators(extractorFile), reason);
        return false;
    };

    QFile resource(kResource);
    if (!resource.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("更新程序中缺少内置的解压程序，请重新下载更新程序"));
    const QByteArray bytes = resource.readAll();

    QSaveFile file(extractorFile);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    const QFileDevice::Permissions executable =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (file.write(bytes) != bytes.size() || !file.setPermissions(executable) || !file.commit())
        return fail(file.errorString());
    return true;
}

Launch start(const InstallPaths& paths, const QString& source, const std::optional<QString>& member,
             const QString& target, QObject* processParent)
{
    Launch launch;
    const QString program = paths.extractorFile();
    if (!writeExtractorIfMissing(program, &launch.error)) {
        launch.outcome = Outcome::WriteFailed;
        return launch;
    }
    if (!QFileInfo(source).isFile()) {
        launch.outcome = Outcome::SourceMissing;
        return launch;
    }

    if (!processParent) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments(source, member, target));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProcessEnvironment(environmentFor(paths, member));
        if (!process.startDetached()) {
            launch.outcome = Outcome::StartFailed;
            launch.error = startFailure(program, process.errorString());
            return launch;
        }
        launch.outcome = Outcome::Started;
        return launch;
    }

    auto* process = new QProcess(processParent);
    process->setProgram(program);
    process->setArguments(arguments(source, member, target));
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessEnvironment(environmentFor(paths, member));
    process->start();
    // Waits for the program to be running (or to have failed to start), never for its end.
    if (!process->waitForStarted()) {
        launch.outcome = Outcome::StartFailed;
        launch.error = startFailure(program, process->errorString());
        delete process;
        return launch;
    }
    launch.outcome = Outcome::Started;
    launch.process = process;
    return launch;
}

Launch startRestore(const InstallPaths& paths, QObject* processParent)
{
    Launch launch;
    const QString program = paths.extractorFile();
    if (!writeExtractorIfMissing(program, &launch.error)) {
        launch.outcome = Outcome::WriteFailed;
        return launch;
    }
    auto* process = new QProcess(processParent);
    process->setProgram(program);
    process->setArguments({QStringLiteral("restore"), paths.installFolder()});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessEnvironment(environmentFor(paths, std::nullopt));
    process->start();
    if (!process->waitForStarted()) {
        launch.outcome = Outcome::StartFailed;
        launch.error = startFailure(program, process->errorString());
        delete process;
        return launch;
    }
    launch.outcome = Outcome::Started;
    launch.process = process;
    return launch;
}

} // namespace ExtractorLauncher
