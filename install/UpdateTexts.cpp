#include "install/UpdateTexts.h"

#include "core/AppInfo.h"
#include "platform/TransferMeter.h"

#include <QDir>

namespace UpdateTexts {

namespace {

const QString paragraph = QStringLiteral("\r\n\r\n");

QString mirrorsOrLater()
{
    return QStringLiteral("请稍后再试，或使用下方的手动载点下载。");
}

} // namespace

QString downloadFailed(int httpStatus, bool transient, const QString& downloaderError, qint64 keptBytes)
{
    QString cause;
    QString next = mirrorsOrLater();
    if (httpStatus == 404 || httpStatus == 410) {
        cause = QStringLiteral("服务器上暂时没有该汉化包。");
    } else if (httpStatus >= 300 && httpStatus < 400) {
        cause = QStringLiteral("服务器把下载转到了本程序无法使用的地址。");
        next = QStringLiteral("请使用下方的手动载点下载。");
    } else if (httpStatus >= 400) {
        cause = QStringLiteral("更新服务器暂时出错，没有提供汉化包。");
    } else if (transient) {
        cause = keptBytes > 0 ? QStringLiteral("与更新服务器的连接中断了。")
                              : QStringLiteral("无法连接到更新服务器。");
        next = QStringLiteral("请检查网络连接后再试，或使用下方的手动载点下载。");
    } else {
        // A fault on this side (the disk, the proxy, the address): the downloader's sentence says
        // what it was and what to do.
        return QStringLiteral("汉化包下载失败：") + downloaderError;
    }
    if (keptBytes > 0)
        next = QStringLiteral("已下载的部分（%1）已保留，再次点击将继续。")
                   .arg(TransferMeter::sizeText(keptBytes));
    return cause + paragraph + next;
}

QString connecting()
{
    return QStringLiteral("正在连接服务器……");
}

QString cancelledKept()
{
    return QStringLiteral("下载已取消，下次将从中断处继续。");
}

QString checkProgress(int percent)
{
    return QStringLiteral("正在校验汉化包…… %1%").arg(qBound(0, percent, 100));
}

QString checkFailed(bool missing)
{
    if (missing)
        return QStringLiteral("下载好的汉化包不见了，可能被杀毒软件删除或移走了。") + paragraph +
               QStringLiteral("请再次点击“自动下载安装”重新下载。");
    return QStringLiteral("下载好的汉化包暂时无法读取，可能正被杀毒软件检查。") + paragraph +
           QStringLiteral("请稍等片刻，再次点击“自动下载安装”。");
}

QString downloadingAgain()
{
    return QStringLiteral("汉化包与更新记录不符，正在重新下载……");
}

QString serverDisagrees(const QString& keptFile)
{
    return QStringLiteral("重新下载的汉化包仍与服务器上的更新记录不符：服务器上的汉化包与它的更新记录不一致，"
                          "不是你的文件出了问题。") +
           paragraph +
           QStringLiteral("请使用下方的手动载点下载。该文件已留作排查：%1")
               .arg(QDir::toNativeSeparators(keptFile));
}

QString downloadsDiffer()
{
    return QStringLiteral("两次下载的汉化包都与更新记录不符，且互不相同，下载途中文件可能被改动了。") +
           paragraph + mirrorsOrLater();
}

QString extractorCannotRun()
{
    return QStringLiteral("未检测到WINRAR！") + paragraph +
           QStringLiteral(
               "本程序自带的解压程序无法运行，可能被杀毒软件拦截了。请在杀毒软件中允许本程序后重试。");
}

QString extractorNotWritten()
{
    return QStringLiteral("无法在安装目录的 tqcn 文件夹中写出本程序自带的解压程序。") + paragraph +
           QStringLiteral("请确认该文件夹可以写入且磁盘空间充足，然后重试。");
}

QString runningContinue(bool restoring)
{
    return restoring ? QStringLiteral("已关闭，继续还原") : QStringLiteral("已关闭，继续安装");
}

QString runningCancel(bool restoring)
{
    return restoring ? QStringLiteral("取消还原") : QStringLiteral("取消安装");
}

QString runningCancelled(bool restoring)
{
    return restoring ? QStringLiteral("还原已取消：TerraQuill仍在运行。")
                     : QStringLiteral("安装已取消：TerraQuill仍在运行。");
}

} // namespace UpdateTexts
