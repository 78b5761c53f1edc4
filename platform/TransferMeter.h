#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QString>

// Speed and time left of a running transfer, from the byte counts it reports. The speed is taken
// over the last few seconds, so that it follows a connection that slows down or recovers, and
// bytes that were already there when the transfer began (a resumed part) do not count as speed.
class TransferMeter
{
public:
    // A new transfer that starts with `already` bytes in place.
    void restart(qint64 already = 0);
    void update(qint64 received, qint64 total);
    // The same, at a given time since restart() (for tests and replays).
    void updateAt(qint64 msecs, qint64 received, qint64 total);

    double bytesPerSecond() const; // negative while unknown
    qint64 secondsLeft() const;    // negative while unknown

    // "12.3 MB / 85.0 MB · 2.1 MB/s · 剩余 35 秒"; the parts that are unknown are left out.
    QString text() const;

    static QString sizeText(qint64 bytes);           // "512 B", "3.4 KB", "12.3 MB"
    static QString speedText(double bytesPerSecond); // "2.1 MB/s"
    static QString timeLeftText(qint64 seconds);     // "剩余 35 秒", "剩余 2 分 05 秒"
    static QString text(qint64 received, qint64 total, double bytesPerSecond, qint64 secondsLeft);

    // Short forms for a narrow column, at most three significant digits and never rounded up, so
    // that a count does not seem to reach its total early: "512 B", "3.4 KB", "23.0 MB",
    // "812 MB", "1.20 GB".
    static QString compactSizeText(qint64 bytes);
    // "23.0 / 29.3 MB" in one unit, "812 MB / 4.00 GB" in two, "23.0 MB" without a total.
    static QString compactSizesText(qint64 received, qint64 total);
    static QString compactSpeedText(double bytesPerSecond); // "2.1 MB/s", "100 MB/s"
    // "剩余35秒", "剩余2分05秒", "剩余3小时07分", "剩余超过99小时"
    static QString compactTimeLeftText(qint64 seconds);

private:
    static constexpr qint64 windowMs = 4000;
    QElapsedTimer m_clock;
    QList<QPair<qint64, qint64>> m_samples; // (msecs, received) within the window
    qint64 m_received = 0;
    qint64 m_total = -1;
};
