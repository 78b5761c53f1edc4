#include "core/ServerWaiting.h"

#include "core/AppInfo.h"

void ServerWaiting::attemptStartedAt(qint64 ms)
{
    if (m_firstAttemptMs < 0)
        m_firstAttemptMs = ms;
}

void ServerWaiting::attemptFailed()
{
    ++m_failures;
}

bool ServerWaiting::unreachableAt(qint64 ms) const
{
    return m_failures >= failuresBeforeTelling ||
           (m_firstAttemptMs >= 0 && ms - m_firstAttemptMs >= msBeforeTelling);
}

QString ServerWaiting::announcementText(bool unreachable)
{
    const QString waiting = QStringLiteral("正在获取公告...");
    return unreachable ? waiting + QStringLiteral("（无法连接到更新服务器，正在重试……）") : waiting;
}

QString ServerWaiting::versionText()
{
    return QStringLiteral("正在获取版本...");
}

QString ServerWaiting::dialogNotice(bool unreachable)
{
    if (!unreachable)
        return QStringLiteral("正在获取最新汉化信息……\r\n\r\n主窗口显示“最新TQ汉化版本”后即可自动下载安装。");
    return QStringLiteral("无法连接到更新服务器，本程序仍在自动重试……\r\n\r\n"
                          "也可以到汉化组主页 %1 下载汉化，或加入交流QQ群 %2 寻求帮助。")
        .arg(AppInfo::homepage(), AppInfo::supportGroupNumber());
}
