/*
 * Composes the dialog's messages from fixed Chinese sentences, filling in a percentage, a size or
 * a contact where needed. Failure texts mostly join a cause and an advice with a blank line
 * between them, while progress texts are a single phrase. Nothing is shown or stored here: each
 * function just returns its string, and the caller picks the one that fits.
 */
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

// The HTTP status is judged before transient, so a 503 blames the server even when the fault may
// pass. 404 and 410 must be tested ahead of the general 400 branch, which would otherwise take
// them. Without an error status, transient separates a network fault from a local one.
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
    // Kept bytes replace the advice chosen above, whichever branch set it, because another click
    // resumes the download. The local-fault branch has already returned and never mentions them.
    if (keptBytes > 0)
        next = QStringLiteral("已下载的部分（%1）已保留，再次点击将继续。")
                   .arg(TransferMeter::sizeText(keptBytes));
    return cause + paragraph + next;
}

QString connecting()
{
    return QStringLiteral("正在连接服务器……");
}

QString checkProgress(int percent)
{
    // Out-of-range values are clamped, so 120 shows as 100%. arg() fills "%1" and leaves the last
    // percent sign as it is.
    return QStringLiteral("正在校验汉化包…… %1%").arg(qBound(0, percent, 100));
}

// A missing package needs a new download, whereas an unreadable one may only need another try,
// hence the different advice.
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
    return QStringLiteral("校验不符，重新下载中……");
}

QString serverDisagrees()
{
    return QStringLiteral("重新下载的汉化包仍与服务器上的更新记录不符：服务器上的汉化包与它的更新记录不一致，"
                          "不是你的文件出了问题。") +
           paragraph + QStringLiteral("请使用下方的手动载点下载。");
}

QString serverPackageStillBad(bool damaged)
{
    // damaged changes the first sentence only. The parentheses are needed because ?: binds more
    // loosely than +, which would otherwise attach the advice to the second sentence alone.
    return (damaged ? QStringLiteral("服务器上的汉化包仍是上次那个已损坏的文件，还没有更新。")
                    : QStringLiteral("服务器上的汉化包仍是上次那个与更新记录不符的文件，还没有更新。")) +
           paragraph +
           QStringLiteral("再次下载也无法安装，请使用下方的手动载点下载，或加入交流QQ群 %1 告诉我们。")
               .arg(AppInfo::supportGroupNumber());
}

QString askingServerAboutPackage()
{
    return QStringLiteral("正在确认服务器上的汉化包……");
}

QString serverNotAnswering()
{
    return QStringLiteral("更新服务器没有回应，无法确认汉化包是否已更新。") + paragraph + mirrorsOrLater();
}

QString downloadsDiffer()
{
    return QStringLiteral("两次下载的汉化包都与更新记录不符，且互不相同，下载途中文件可能被改动了。") +
           paragraph + mirrorsOrLater();
}

QString extractorEndedUnsaid()
{
    // The state of the game files is unknown at this point, so the advice offers both ways out:
    // installing again or restoring the originals.
    return QStringLiteral("解压程序意外结束，无法确认游戏文件是否已更新。") + paragraph +
           QStringLiteral("请再次点击“自动下载安装”重新安装，或点击“还原原版”恢复原来的文件。");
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

// The same restoring value must go to this, runningCancel and runningCancelled, or the buttons and
// the notice would speak of different operations.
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
    return restoring ? QStringLiteral("已取消还原：TerraQuill在运行")
                     : QStringLiteral("已取消安装：TerraQuill在运行");
}

// A waiting text, replaced once the check ends, so it gives no advice.
QString confirmingInstallation()
{
    return QStringLiteral("正在确认安装结果……");
}

QString invalidManifest()
{
    return QStringLiteral("服务器上的汉化版本信息有误，无法自动下载。") + paragraph +
           QStringLiteral("请稍后重新启动本程序再试，或使用下方的手动载点。");
}

QString readingHostVersion()
{
    return QStringLiteral("正在读取当前TQ核心版本……");
}

} // namespace UpdateTexts
