/*
 * Picks one sentence by testing the facts in a fixed order, where the first that holds wins and
 * hides the later ones.
 */
#include "install/ReadyLine.h"

#include "platform/TransferMeter.h"

namespace ReadyLine {

QString text(const Facts& facts)
{
    if (!facts.manifestRead)
        return facts.serverUnreachable ? QStringLiteral("暂时无法连接更新服务器")
                                       : QStringLiteral("正在获取最新汉化信息……");
    if (facts.latestInstalled)
        return QStringLiteral("已是最新（%1）").arg(facts.version);
    if (facts.serverPackageBad)
        return QStringLiteral("服务器上的汉化包有问题");
    if (facts.packageHere)
        return QStringLiteral("将安装 %1（已下载）").arg(facts.version);
    // With no kept bytes and a size of -1 or 0, both tests fail and the last line names the
    // version alone.
    if (facts.keptBytes > 0)
        return QStringLiteral("继续下载（已下载 %1）").arg(TransferMeter::sizeText(facts.keptBytes));
    if (facts.packageSize > 0)
        return QStringLiteral("将安装 %1（%2）")
            .arg(facts.version, TransferMeter::sizeText(facts.packageSize));
    return QStringLiteral("将安装 %1").arg(facts.version);
}

} // namespace ReadyLine
