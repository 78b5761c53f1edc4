/*
 * Checks the installation folder, creates the working folder, deletes temporary files and words
 * the messages that go with these steps. The functions keep no state between calls. The file
 * functions report failure through what they return, leaving it to the caller to show a message
 * and decide whether to go on.
 */
#include "app/Lifecycle.h"

#include "core/AppInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Lifecycle {

bool isHostInstallation(const InstallPaths& paths)
{
    const bool launcher = QFileInfo(paths.launcher()).isFile();
    const bool coreLibrary = QFileInfo(paths.coreLibrary()).isFile();
    return launcher && coreLibrary;
}

bool prepareWorkingFolder(const InstallPaths& paths, QString* error)
{
    const QString folder = paths.workingFolder();
    if (QFileInfo(folder).isDir())
        return true;
    // mkdir creates a single level, so this fails when the parent folder is missing.
    if (QDir().mkdir(folder))
        return true;
    // The reason is worked out after the failure: something that exists here without being a
    // folder blocks the name. cleanPath drops a trailing slash, with which a plain file would not
    // be found.
    if (error) {
        *error = QFileInfo::exists(QDir::cleanPath(folder)) ? QStringLiteral("已有同名文件占用了该位置")
                                                            : QStringLiteral("没有写入权限或磁盘不可写");
    }
    return false;
}

QStringList removeTemporaryFiles(const InstallPaths& paths)
{
    QStringList left;
    for (const QString& file : paths.temporaryFiles()) {
        // A missing file or a folder of that name is skipped and not reported, so an empty list
        // means that no deletion failed.
        if (QFileInfo(file).isFile() && !QFile::remove(file))
            left << QDir::toNativeSeparators(file);
    }
    return left;
}

QString refusalMessage()
{
    return QStringLiteral("请将本程序放在Terraquill安装目录下启动！\r\n\r\n如有疑问请加QQ群：") +
           AppInfo::supportGroupNumber() + QStringLiteral("咨询");
}

QString workingFolderFailedMessage(const QString& error)
{
    return QStringLiteral(
               "无法创建工作目录 tqcn（%1）。\r\n\r\n请检查TerraQuill安装目录的写入权限后重新启动本程序。")
        .arg(error);
}

QString temporaryFilesLeftMessage(const QStringList& files, bool atStart)
{
    QString text = QStringLiteral("无法删除以下临时文件：\r\n") + files.join(QStringLiteral("\r\n"));
    if (atStart) {
        text += QStringLiteral("\r\n\r\n旧的临时文件可能来自其他程序，为安全起见本程序不会继续运行。"
                               "请关闭正在使用这些文件的程序，或手动删除它们后重新启动。");
    } else {
        text += QStringLiteral("\r\n\r\n请在解压完成后手动删除它们；下次启动时本程序也会再次清理。");
    }
    return text;
}

QString recoveryRolledBackNotice()
{
    return QStringLiteral("上次的汉化安装或还原没有完成就被中断了，本程序已将它撤销，"
                          "游戏文件与那次操作之前相同。\r\n\r\n"
                          "如仍需要，请点击“更新汉化”重新安装汉化或还原原版。");
}

QString recoveryCompletedNotice()
{
    return QStringLiteral("上次的汉化安装或还原在收尾时被中断了，本程序已替它做完，所有文件都已就位。"
                          "\r\n\r\n无需重新操作。");
}

QString closeWaitQuestion(int waitedSeconds)
{
    return QStringLiteral("已等待安装结束 %1 秒，它仍未完成，磁盘可能没有响应。\r\n\r\n"
                          "现在退出会中止安装；下次启动本程序时会自动撤销未完成的部分，游戏文件不会因此损坏。"
                          "\r\n\r\n是否立即退出？选择“否”将继续等待。")
        .arg(waitedSeconds);
}

} // namespace Lifecycle
