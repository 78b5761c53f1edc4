#include "platform/TransferMeter.h"

#include <cmath>

void TransferMeter::restart(qint64 already)
{
    m_clock.start();
    m_samples.clear();
    m_samples.append({0, already});
    m_received = already;
    m_total = -1;
}

void TransferMeter::update(qint64 received, qint64 total)
{
    if (!m_clock.isValid())
        restart(0);
    updateAt(m_clock.elapsed(), received, total);
}

void TransferMeter::updateAt(qint64 msecs, qint64 received, qint64 total)
{
    // A transfer that started over from zero (the server sent the whole file) has a new base.
    if (received < m_received)
        m_samples.clear();
    m_received = received;
    m_total = total;
    m_samples.append({msecs, received});
    // Keep one sample older than the window, so that the window is always spanned.
    while (m_samples.size() > 2 && msecs - m_samples.at(1).first >= windowMs)
        m_samples.removeFirst();
}

double TransferMeter::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return -1;
    const qint64 spanMs = m_samples.last().first - m_samples.first().first;
    // Too short a span says nothing yet.
    if (spanMs < 500)
        return -1;
    return double(m_samples.last().second - m_samples.first().second) * 1000.0 / double(spanMs);
}

qint64 TransferMeter::secondsLeft() const
{
    const double speed = bytesPerSecond();
    if (m_total < 0 || speed <= 0)
        return -1;
    return qint64(std::ceil(double(qMax<qint64>(0, m_total - m_received)) / speed));
}

QString TransferMeter::text() const
{
    return text(m_received, m_total, bytesPerSecond(), secondsLeft());
}

QString TransferMeter::sizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}

QString TransferMeter::speedText(double bytesPerSecond)
{
    return sizeText(qint64(bytesPerSecond)) + QStringLiteral("/s");
}

QString TransferMeter::timeLeftText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("剩余 %1 秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("剩余 %1 分 %2 秒")
            .arg(seconds / 60)
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("剩余 %1 小时 %2 分")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}

QString TransferMeter::text(qint64 received, qint64 total, double bytesPerSecond, qint64 secondsLeft)
{
    QStringList parts;
    parts << (total >= 0 ? sizeText(received) + QStringLiteral(" / ") + sizeText(total) : sizeText(received));
    if (bytesPerSecond >= 0)
        parts << speedText(bytesPerSecond);
    if (secondsLeft >= 0)
        parts << timeLeftText(secondsLeft);
    return parts.join(QStringLiteral(" · "));
}
