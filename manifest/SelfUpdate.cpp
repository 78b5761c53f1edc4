/*
 * Chooses what to do about a newer updater by comparing two version texts, and supplies the
 * sentences that go with the outcomes.
 */
#include "manifest/SelfUpdate.h"

namespace SelfUpdate {

Action decide(const QString& latestShown, const QString& ownVersion)
{
    // Placeholders must be caught before the comparison: the second starts with a Chinese
    // character, sorts above "1.0.9" and would give Download.
    if (latestShown == u"00.00.00" || latestShown == u"正在获取版本...")
        return Action::NotKnownYet;
    // QString compares UTF-16 code units, a leading part being the smaller: the text order wanted here.
    const int order = QString::compare(latestShown, ownVersion, Qt::CaseSensitive);
    if (order == 0)
        return Action::UpToDate;
    return order > 0 ? Action::Download : Action::Nothing;
}

QString notKnownNotice()
{
    return QStringLiteral("无法获取最新版本信息！");
}

QString upToDateNotice()
{
    return QStringLiteral("程序已经是最新版本，无需更新！");
}

QString unusableAddressNotice(const QString& address)
{
    // Trimmed, so an address of blanks gets this message instead of being quoted as an invisible
    // one.
    if (address.trimmed().isEmpty())
        return QStringLiteral("服务器没有提供新版本的下载地址。\r\n\r\n请稍后重新启动本程序再试。");
    return QStringLiteral("新版本的下载地址“%1”不是 http 或 https 网址，无法下载。\r\n\r\n"
                          "请稍后重新启动本程序再试。")
        .arg(address);
}

QString savedNextStep()
{
    return QStringLiteral("请关闭本程序，再用这个新文件替换TerraQuill安装目录中的本程序。");
}

} // namespace SelfUpdate
