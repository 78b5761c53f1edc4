#include "install/DownloadStatus.h"
#include "tests/support/TestMain.h"
#include "ui/Fonts.h"
#include "ui/Twips.h"

#include <QFontMetrics>
#include <QTest>

#include <cmath>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 GiB = 1024 * MiB;

// The progress label's column in the update dialog, in twips.
constexpr int kColumnTwips = 2415;

// A download that has run for four seconds at bytesPerSecond and now holds received bytes.
// packageSize > 0 makes it a patch whose share of the package is total.
DownloadStatus runningAt(qint64 received, qint64 total, qint64 bytesPerSecond, qint64 packageSize = -1)
{
    DownloadStatus status;
    const qint64 start = qMax<qint64>(0, received - 4 * bytesPerSecond);
    status.plannedAt(0, start, packageSize);
    status.progressAt(0, start, total);
    for (qint64 ms = 100; ms <= 4000; ms += 100)
        status.progressAt(ms, start + (received - start) * ms / 4000, total);
    return status;
}

} // namespace

class TestDownloadStatus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The two lines as a player reads them: the sizes, then speed and time left or the retry.
    void texts_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<qint64>("packageSize");
        QTest::addColumn<QString>("text");
        QTest::newRow("one unit") << 23 * MiB << qint64(29.35 * MiB) << 2 * MiB << qint64(-1)
                                  << "23.0 / 29.3 MB\n2.0 MB/s，剩余4秒";
        QTest::newRow("two units") << 812 * MiB << 4 * GiB << 100 * MiB << qint64(-1)
                                   << "812 MB / 4.00 GB\n100 MB/s，剩余33秒";
        QTest::newRow("minutes") << 100 * MiB << 400 * MiB << 999 * KiB << qint64(-1)
                                 << "100 / 400 MB\n999 KB/s，剩余5分08秒";
        QTest::newRow("hours") << GiB / 2 << 4 * GiB << 11 * KiB << qint64(-1)
                               << "512 MB / 4.00 GB\n11.0 KB/s，剩余92小时40分";
        QTest::newRow("beyond ninety-nine hours")
            << GiB / 2 << 4 * GiB << KiB << qint64(-1) << "512 MB / 4.00 GB\n1.0 KB/s，剩余超过99小时";
        QTest::newRow("no total") << 3 * GiB << qint64(-1) << 50 * MiB << qint64(-1) << "3.00 GB\n50.0 MB/s";
        QTest::newRow("a patch") << 2 * MiB << qint64(2.3 * MiB) << 320 * KiB << 52 * MiB
                                 << "只需下载2.2 MB / 52.0 MB\n320 KB/s，剩余1秒";
    }
    void texts()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(qint64, speed);
        QFETCH(qint64, packageSize);
        QFETCH(QString, text);
        QCOMPARE(runningAt(received, total, speed, packageSize).text(), text);
    }

    // A pause of four seconds before the second of three attempts: the seconds count down on the
    // caller's clock, and once they have passed the line says the retry is under way, until the
    // next attempt's first progress brings speed and time left back.
    void retryCountsDown_data()
    {
        QTest::addColumn<qint64>("msIntoPause");
        QTest::addColumn<QString>("line");
        QTest::addColumn<qint64>("nextChangeMs");
        QTest::newRow("at once") << qint64(0) << "连接中断，4 秒后重试 1/3" << qint64(1000);
        QTest::newRow("within the first second") << qint64(999) << "连接中断，4 秒后重试 1/3" << qint64(1);
        QTest::newRow("one second in") << qint64(1000) << "连接中断，3 秒后重试 1/3" << qint64(1000);
        QTest::newRow("last second") << qint64(3500) << "连接中断，1 秒后重试 1/3" << qint64(500);
        QTest::newRow("due") << qint64(4000) << "连接中断，正在重试 1/3" << qint64(-1);
        QTest::newRow("overdue") << qint64(9000) << "连接中断，正在重试 1/3" << qint64(-1);
    }
    void retryCountsDown()
    {
        QFETCH(qint64, msIntoPause);
        QFETCH(QString, line);
        QFETCH(qint64, nextChangeMs);
        DownloadStatus status = runningAt(5 * MiB, 20 * MiB, MiB);
        const qint64 pauseAt = 10000;
        status.retryingAt(pauseAt, 1, 3, 4000);
        QVERIFY(status.isRetrying());
        QCOMPARE(status.retryDueMs(), pauseAt + 4000);
        QCOMPARE(status.retryText(pauseAt + msIntoPause), line);
        // The sizes stay on the first line.
        QCOMPARE(status.textAt(pauseAt + msIntoPause), QStringLiteral("5.0 / 20.0 MB\n") + line);
        QCOMPARE(status.msUntilRetryTextChanges(pauseAt + msIntoPause), nextChangeMs);

        status.progressAt(pauseAt + 4100, 5 * MiB, 20 * MiB);
        QVERIFY(!status.isRetrying());
        QCOMPARE(status.retryDueMs(), qint64(-1));
        QCOMPARE(status.retryText(pauseAt + 4100), QString());
        QCOMPARE(status.text(), QStringLiteral("5.0 / 20.0 MB"));
    }

    // A player who does not wait: the line says at once that the retry is under way.
    void retryStartedEarly()
    {
        DownloadStatus status = runningAt(5 * MiB, 20 * MiB, MiB);
        status.retryingAt(10000, 2, 3, 4000);
        status.retryStartedAt(11200);
        QCOMPARE(status.retryText(11200), QStringLiteral("连接中断，正在重试 2/3"));
        QCOMPARE(status.msUntilRetryTextChanges(11200), qint64(-1));
        QCOMPARE(status.retryDueMs(), qint64(11200));
    }

    // Without a time of its own, the pause counts from the last time given.
    void retryWithoutATimeCountsFromTheLastReport()
    {
        DownloadStatus status = runningAt(5 * MiB, 20 * MiB, MiB);
        status.retrying(1, 3, 2000);
        QCOMPARE(status.retryDueMs(), qint64(4000 + 2000));
        QCOMPARE(status.text(), QStringLiteral("5.0 / 20.0 MB\n连接中断，2 秒后重试 1/3"));
    }

    // 320 KB/s for 4 s, the connection drops, a 1 s pause, then 320 KB/s again: the speed shown
    // after the reconnection is the new attempt's own, not the average over the pause.
    void speedIsMeasuredAfreshForEachAttempt()
    {
        const qint64 rate = 320 * KiB;
        const qint64 total = 20 * rate;
        DownloadStatus status;
        status.startAt(1000, 0);
        for (qint64 ms = 100; ms <= 4000; ms += 100)
            status.progressAt(1000 + ms, rate * ms / 1000, total);
        QCOMPARE(status.text(), QStringLiteral("1.2 / 6.2 MB\n320 KB/s，剩余16秒"));

        status.retryingAt(5000, 1, 3, 1000);
        QCOMPARE(status.textAt(5000), QStringLiteral("1.2 / 6.2 MB\n连接中断，1 秒后重试 1/3"));

        const qint64 resumedAt = 1000 + 4000 + 1000;
        const qint64 already = rate * 4;
        status.progressAt(resumedAt, already, total); // the new attempt's first report
        for (qint64 ms = 100; ms <= 2000; ms += 100)
            status.progressAt(resumedAt + ms, already + rate * ms / 1000, total);
        QCOMPARE(status.text(), QStringLiteral("1.8 / 6.2 MB\n320 KB/s，剩余14秒"));
    }

    // The same for a patch: the first line says how much comes over the network against the
    // whole package, and stays through a retry. When the patch gives way to the whole download,
    // the sizes come back.
    void patchSpeedIsMeasuredAfreshForEachAttempt()
    {
        const qint64 rate = 320 * KiB;
        const qint64 toDownload = 20 * rate;
        const qint64 packageSize = 52 * MiB;
        DownloadStatus status;
        status.startAt(0, 0);
        status.plannedAt(500, 0, packageSize);
        const qint64 inPlace = 2 * rate;
        status.progressAt(600, inPlace, toDownload);
        for (qint64 ms = 100; ms <= 4000; ms += 100)
            status.progressAt(600 + ms, inPlace + rate * ms / 1000, toDownload);
        QCOMPARE(status.text(), QStringLiteral("只需下载6.2 MB / 52.0 MB\n320 KB/s，剩余14秒"));

        status.retryingAt(4600, 1, 3, 1000);
        QCOMPARE(status.textAt(4600), QStringLiteral("只需下载6.2 MB / 52.0 MB\n连接中断，1 秒后重试 1/3"));

        const qint64 resumedAt = 600 + 4000 + 1000;
        const qint64 already = inPlace + 4 * rate;
        status.progressAt(resumedAt, already, toDownload);
        for (qint64 ms = 100; ms <= 2000; ms += 100)
            status.progressAt(resumedAt + ms, already + rate * ms / 1000, toDownload);
        QCOMPARE(status.text(), QStringLiteral("只需下载6.2 MB / 52.0 MB\n320 KB/s，剩余12秒"));

        const qint64 wholeAt = resumedAt + 3000;
        status.plannedAt(wholeAt, 0, -1);
        for (qint64 ms = 100; ms <= 2000; ms += 100)
            status.progressAt(wholeAt + ms, rate * ms / 1000, packageSize);
        QCOMPARE(status.text(), QStringLiteral("640 KB / 52.0 MB\n320 KB/s，剩余2分45秒"));
    }

    // Every line of every text the download can show stays on one line of the dialog's column,
    // at 100 % and at 150 %: a line that wrapped would push its end onto a line of its own.
    void everyLineFitsTheColumn_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<qint64>("packageSize"); // > 0: a patch of total bytes out of this package
        QTest::addColumn<int>("retry");          // the attempt waited for; 0: none
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("msIntoPause");

        const auto running = [](const char* name, qint64 received, qint64 total, qint64 speed,
                                qint64 packageSize = -1) {
            QTest::newRow(name) << received << total << speed << packageSize << 0 << 0 << 0;
        };
        running("4 GB at 100 MB/s, begun", 96 * MiB, 4 * GiB, 100 * MiB);
        running("4 GB at 100 MB/s, nearly done", 4 * GiB - 1, 4 * GiB, 100 * MiB);
        running("widest sizes, widest minutes", qint64(999.9 * MiB), 4 * GiB, 999 * KiB);
        running("ninety-two hours", GiB / 2, 4 * GiB, 11 * KiB);
        running("ninety-nine hours", qint64(4 * GiB - 359940.0 * 10 * KiB), 4 * GiB, 10 * KiB);
        running("beyond ninety-nine hours", 0, 4 * GiB, KiB);
        running("kilobytes", 999 * KiB, 999 * KiB + 1, 999);
        running("no total", 4 * GiB - 1, -1, 100 * MiB);
        running("patch of almost a gigabyte", qint64(999.9 * MiB), qint64(999.9 * MiB), 100 * MiB, 4 * GiB);
        running("patch, slow", qint64(99.9 * MiB), qint64(99.9 * MiB), 999 * KiB, 4 * GiB);

        const auto retrying = [](const char* name, qint64 packageSize, int attempt, int delayMs, int into) {
            // A patch comes up to the package's size; the whole package up to 4 GB.
            const qint64 total = packageSize > 0 ? qint64(999.9 * MiB) : 4 * GiB;
            QTest::newRow(name) << qint64(999.9 * MiB) << total << 100 * MiB << packageSize << attempt
                                << delayMs << into;
        };
        retrying("retry 1/3 in 1 s", -1, 1, 1000, 0);
        retrying("retry 3/3 in 4 s", -1, 3, 4000, 0);
        retrying("retry in a minute", -1, 3, 60000, 0);
        retrying("retry under way", -1, 3, 4000, 4000);
        retrying("retry of a patch", 4 * GiB, 3, 4000, 0);
        retrying("retry of a patch under way", 4 * GiB, 3, 4000, 4000);
    }
    void everyLineFitsTheColumn()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(qint64, speed);
        QFETCH(qint64, packageSize);
        QFETCH(int, retry);
        QFETCH(int, delayMs);
        QFETCH(int, msIntoPause);
        DownloadStatus status = runningAt(received, total, speed, packageSize);
        qint64 now = 4000;
        if (retry > 0) {
            status.retryingAt(now, retry, 3, delayMs);
            now += msIntoPause;
        }
        const QString text = status.textAt(now);
        const QStringList lines = text.split(u'\n');
        QCOMPARE(lines.size(), 2);

        for (const double scale : {1.0, 1.5}) {
            // The dialog's font and column both grow with the scaling; the glyphs do not grow
            // exactly in step, so each scale is measured in its own pixels.
            QFont font = Fonts::standard();
            font.setPixelSize(int(std::lround(font.pixelSize() * scale)));
            const QFontMetrics metrics(font);
            const int column = int(std::floor(Twips::toPx(kColumnTwips) * scale));
            for (const QString& line : lines) {
                const int width = metrics.horizontalAdvance(line);
                QVERIFY2(width <= column,
                         qPrintable(QStringLiteral("at %1 %: \"%2\" needs %3 px of %4 (font %5)")
                                        .arg(qRound(scale * 100))
                                        .arg(line)
                                        .arg(width)
                                        .arg(column)
                                        .arg(QFontInfo(font).family())));
            }
        }
    }
};

TQCN_TEST_MAIN(TestDownloadStatus)
#include "tst_download_status.moc"
