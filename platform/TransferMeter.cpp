/*
 * Estimates speed and time left from a sliding list of timed byte counts, and turns the figures
 * into display text. restart() sets the base, updates append samples and drop old ones, and the
 * speed is the slope between the first and last sample; the time left follows from that speed and
 * the latest total. A negative speed, time or total stands for unknown, and text() leaves such
 * parts out. The compact functions are a separate static family that cuts digits instead of
 * rounding them.
 */
#include "platform/TransferMeter.h"

#include <cmath>
#include <cstring>

void TransferMeter::restart(qint64 already)
{
    m_clock.start();
    m_samples.clear();
    // The bytes already in place form the first sample, so that they cancel out when the speed is
    // taken as a difference.
    m_samples.append({0, already});
    m_received = already;
    m_total = -1;
}

void TransferMeter::update(qint64 received, qint64 total)
{
    // An update without an earlier restart() starts the clock here, with a base of zero bytes.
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
    // With samples at 0, 1000 and 4500 ms, an update at 5000 drops the one at 0, because the next
    // is already 4000 ms old; the span then runs from 1000 to 5000.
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
    // A stalled transfer has speed 0 and so gets no estimate, which also keeps the division below
    // from dividing by zero.
    if (m_total < 0 || speed <= 0)
        return -1;
    // Rounded up, so that 100 bytes left at 1000 bytes per second read as 1 second; the result is
    // 0 when more arrived than the total announced.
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

namespace {

struct CompactUnit
{
    double value;
    const char* unit;
};

// Each unit takes over at 1000 of the one below, so that no count needs four digits and a point.
CompactUnit compactUnitOf(qint64 bytes)
{
    if (bytes < 1000)
        return {double(bytes), "B"};
    // 1,023,999 bytes still read "999 KB", while 1,024,000 are 0.976 of the next unit and read
    // "0.9 MB".
    if (bytes < 1000 * 1024)
        return {bytes / 1024.0, "KB"};
    if (bytes < 1000 * 1024 * 1024)
        return {bytes / (1024.0 * 1024.0), "MB"};
    return {bytes / (1024.0 * 1024.0 * 1024.0), "GB"};
}

QString compactNumber(const CompactUnit& size)
{
    if (std::strcmp(size.unit, "B") == 0)
        return QString::number(qint64(size.value));
    // Cut, not rounded: 29.96 MB of 30.0 MB must not read as done.
    const int decimals = size.value < 10 && std::strcmp(size.unit, "GB") == 0 ? 2 : size.value < 100 ? 1 : 0;
    // 29.96 is scaled to 299.6, cut to 299 and reads 29.9. The small addend keeps a product that
    // floating-point error left just under a whole number from losing a step.
    const double scale = std::pow(10.0, decimals);
    return QString::number(std::floor(size.value * scale + 1e-9) / scale, 'f', decimals);
}

} // namespace

QString TransferMeter::compactSizeText(qint64 bytes)
{
    const CompactUnit size = compactUnitOf(qMax<qint64>(0, bytes));
    return compactNumber(size) + u' ' + QLatin1String(size.unit);
}

QString TransferMeter::compactSizesText(qint64 received, qint64 total)
{
    if (total < 0)
        return compactSizeText(received);
    const CompactUnit got = compactUnitOf(qMax<qint64>(0, received));
    const CompactUnit all = compactUnitOf(total);
    if (std::strcmp(got.unit, all.unit) != 0)
        return compactSizeText(received) + QStringLiteral(" / ") + compactSizeText(total);
    return compactNumber(got) + QStringLiteral(" / ") + compactNumber(all) + u' ' + QLatin1String(all.unit);
}

QString TransferMeter::compactSpeedText(double bytesPerSecond)
{
    // A negative, unknown speed reads "0 B/s" here, since compactSizeText() lifts it to zero.
    return compactSizeText(qint64(bytesPerSecond)) + QStringLiteral("/s");
}

QString TransferMeter::compactTimeLeftText(qint64 seconds)
{
    // Beyond four days the figure says nothing a player can plan with, and it would not fit.
    if (seconds >= 100 * 3600)
        return QStringLiteral("剩余超过99小时");
    if (seconds < 60)
        return QStringLiteral("剩余%1秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("剩余%1分%2秒").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("剩余%1小时%2分")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}
