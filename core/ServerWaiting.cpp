#include "core/ServerWaiting.h"

#include "core/AppInfo.h"

#include <algorithm>

void ServerWaiting::attemptStartedAt(qint64 ms)
{
    if (m_firstAttemptMs < 0)
        m_firstAttemptMs = ms;
}

ServerWaiting::Failure ServerWaiting::failureOf(int httpStatus, bool transient)
{
    if (httpStatus == 0)
        return Failure::NoAnswer;
    if (httpStatus >= 400)
        return Failure::ServerError;
    // A success status with a body cut short is a lost connection; one with a body that cannot be
    // the manifest (far too large) is the server's fault.
    return transient ? Failure::NoAnswer : Failure::ServerError;
}

void ServerWaiting::attemptFailed()
{
    ++m_failures;
}

void ServerWaiting::attemptFailedAt(qint64 ms, Failure failure)
{
    ++m_failures;
    ++m_failuresInARow;
    m_lastFailureMs = ms;
    m_lastFailure = failure;
}

void ServerWaiting::attemptSucceeded()
{
    m_failuresInARow = 0;
    m_lastFailureMs = -1;
}

bool ServerWaiting::attemptDueAt(qint64 ms) const
{
    return m_failuresInARow == 0 || ms - m_lastFailureMs >= retryDelayMs(m_failuresInARow);
}

int ServerWaiting::retryDelayMs(int failuresInARow)
{
    if (failuresInARow <= 0)
        return 0;
    if (failuresInARow > 5)
        return longestRetryDelayMs;
    return std::min(1000 << (failuresInARow - 1), longestRetryDelayMs);
}

bool ServerWaiting::unreachableAt(qint64 ms) const
{
    return m_failures >= failuresBeforeTelling ||
           (m_firstAttemptMs >= 0 && ms - m_firstAttemptMs >= msBeforeTelling);
}

QString ServerWaiting::announcementText(bool unreachable)
{
    return announcementText(unreachable, Failure::NoAnswer);
}

QString ServerWaiting::announcementText(bool told, Failure failure)
{
    const QString waiting = QStringLiteral("正在获取公告...");
    if (!told)
        return waiting;
    if (failure == Failure::ServerError)
        return waiting + QStringLiteral("（更新服务器出错，正在重试……）");
    return waiting + QStringLiteral("（无法连接到更新服务器，正在重试……）");
}

QString ServerWaiting::versionText()
{
    return QStringLiteral("正在获取版本...");
}

QString ServerWaiting::dialogNotice(bool unreachable, bool serverError)
{
    if (!unreachable || !serverError)
        return dialogNotice(unreachable);
    return QStringLiteral("更新服务器出错，暂时无法获取最新汉化信息，本程序仍在自动重试……\r\n\r\n"
                          "也可以到汉化组主页 %1 下载汉化，或加入交流QQ群 %2 寻求帮助。")
        .arg(AppInfo::homepage(), AppInfo::supportGroupNumber());
}

QString ServerWaiting::dialogNotice(bool unreachable)
{
    if (!unreachable)
        return QStringLiteral("正在获取最新汉化信息……\r\n\r\n主窗口显示“最新TQ汉化版本”后即可自动下载安装。");
    return QStringLiteral("无法连接到更新服务器，本程序仍在自动重试……\r\n\r\n"
                          "也可以到汉化组主页 %1 下载汉化，或加入交流QQ群 %2 寻求帮助。")
        .arg(AppInfo::homepage(), AppInfo::supportGroupNumber());
}
