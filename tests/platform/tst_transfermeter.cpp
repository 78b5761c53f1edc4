/*
 * Checks the texts and figures that TransferMeter gives for a running download. Two tables drive
 * the text tests: a _data slot lists rows of input and expected text, and Qt Test runs the slot of
 * the same name once for each row. The text calls are static and take their figures as arguments,
 * so only the speed test builds a meter. That test hands in its own clock times in milliseconds,
 * which keeps it free of real waiting.
 */
#include "platform/TransferMeter.h"
#include "tests/support/TestMain.h"

#include <QTest>

class TestTransferMeter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void texts_data()
    {
        // Each value streamed into a row must have exactly the type of its column, hence the
        // qint64 casts below. Plain string literals are accepted for QString columns and read as
        // UTF-8.
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<QString>("text");
        const qint64 mb = 1024 * 1024;
        // 12.3 * mb is no whole number of bytes; the cast drops the fraction, and the rounding to
        // one decimal still gives 12.3.
        QTest::newRow("all known") << qint64(12.3 * mb) << qint64(85 * mb) << 2.1 * mb << qint64(35)
                                   << "12.3 MB / 85.0 MB · 2.1 MB/s · 剩余 35 秒";
        // -1 stands for not known, for the speed as for the time, and the part is then left out
        // together with its separator. 512 stays in bytes, while 4096 / 1024 gives 4.0 KB.
        QTest::newRow("speed not known yet")
            << qint64(512) << qint64(4096) << -1.0 << qint64(-1) << "512 B / 4.0 KB";
        // Without a total there is no slash and no time left, but the speed is still shown: 1536 /
        // 1024 = 1.5 KB.
        QTest::newRow("no total") << qint64(1536) << qint64(-1) << 100.0 << qint64(-1) << "1.5 KB · 100 B/s";
        // 125 s = 2 * 60 + 5; the seconds are padded to two digits.
        QTest::newRow("minutes") << qint64(mb) << qint64(100 * mb) << 1024.0 * 300 << qint64(125)
                                 << "1.0 MB / 100.0 MB · 300.0 KB/s · 剩余 2 分 05 秒";
        // From an hour on the seconds go and the minutes are padded: 11220 s = 3 h 07 min. Nothing
        // received yet is still written, as 0 B.
        QTest::newRow("hours") << qint64(0) << qint64(900 * mb) << 1024.0 << qint64(3 * 3600 + 7 * 60)
                               << "0 B / 900.0 MB · 1.0 KB/s · 剩余 3 小时 07 分";
    }
    void texts()
    {
        // The names and types here must match the addColumn calls, or the test aborts at run time;
        // the compiler does not see a mismatch.
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(qint64, secondsLeft);
        QFETCH(QString, text);
        QCOMPARE(TransferMeter::text(received, total, speed, secondsLeft), text);
    }

    // The short forms for a narrow column: three significant digits at most, cut rather than
    // rounded, each unit from 1000 of the one below.
    void compactTexts_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<QString>("sizes");
        QTest::addColumn<QString>("speedText");
        QTest::addColumn<QString>("timeLeft");
        const qint64 kb = 1024;
        const qint64 mb = 1024 * kb;
        const qint64 gb = 1024 * mb;
        // A unit shared by both sizes is written once, after the total. 999 is the last value in
        // bytes, and 0 seconds is a known time, so it is shown.
        QTest::newRow("bytes") << qint64(512) << qint64(999) << 999.0 << qint64(0) << "512 / 999 B"
                               << "999 B/s"
                               << "剩余0秒";
        // 1000 bytes are already counted in KB: 1000 / 1024 = 0.976, cut to 0.9.
        QTest::newRow("kilobytes from 1000 bytes")
            << qint64(1000) << 99 * kb << 1536.0 << qint64(59) << "0.9 / 99.0 KB"
            << "1.5 KB/s"
            << "剩余59秒";
        // 29.35 is cut to 29.3 and 2.15 to 2.1; 60 s is the first time written with minutes.
        QTest::newRow("one unit") << 23 * mb << qint64(29.35 * mb) << 2.15 * mb << qint64(60)
                                  << "23.0 / 29.3 MB"
                                  << "2.1 MB/s"
                                  << "剩余1分00秒";
        // Rounding would give 30.0 and 100.0 here, so a download would look complete before it is.
        QTest::newRow("cut, not rounded up")
            << qint64(29.99 * mb) << qint64(30 * mb) << 99.99 * mb << qint64(3599) << "29.9 / 30.0 MB"
            << "99.9 MB/s"
            << "剩余59分59秒";
        // The sizes need different units, so each carries its own. 999.99 MB is cut to 999 and so
        // stays below the step to GB.
        QTest::newRow("no decimals from 100")
            << 999 * kb << qint64(999.99 * mb) << 100.0 * mb << qint64(3600) << "999 KB / 999 MB"
            << "100 MB/s"
            << "剩余1小时00分";
        // GB keeps two decimals where KB and MB keep one: 1000 / 1024 = 0.976 becomes 0.97. The
        // time is one second short of 100 hours and shows as 99:59.
        QTest::newRow("gigabytes from 1000 megabytes")
            << 1000 * mb << 4 * gb - 1 << 999.0 * kb << qint64(100 * 3600 - 1) << "0.97 / 3.99 GB"
            << "999 KB/s"
            << "剩余99小时59分";
        // 812 MB is below 1000 and keeps its unit beside a total in GB. At 100 hours the exact
        // time gives way to a fixed text.
        QTest::newRow("two units") << 812 * mb << 4 * gb << 1.0 * gb << qint64(100 * 3600)
                                   << "812 MB / 4.00 GB"
                                   << "1.00 GB/s"
                                   << "剩余超过99小时";
        // A speed of 0.0 is a measured standstill and is written out, unlike the -1 of an unknown
        // one.
        QTest::newRow("no total") << 3 * gb << qint64(-1) << 0.0 << qint64(45) << "3.00 GB"
                                  << "0 B/s"
                                  << "剩余45秒";
    }
    void compactTexts()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(qint64, secondsLeft);
        QFETCH(QString, sizes);
        QFETCH(QString, speedText);
        QFETCH(QString, timeLeft);
        QCOMPARE(TransferMeter::compactSizesText(received, total), sizes);
        QCOMPARE(TransferMeter::compactSpeedText(speed), speedText);
        QCOMPARE(TransferMeter::compactTimeLeftText(secondsLeft), timeLeft);
    }

    // The speed is taken over the last seconds: bytes that were there at the start (a resumed part)
    // do not count, and a connection that slows down shows it.
    void speedFollowsTheRecentPast()
    {
        TransferMeter meter;
        // The 50,000,000 bytes already present are the starting point, not progress.
        meter.restart(50 * 1000 * 1000);
        meter.updateAt(100, 50 * 1000 * 1000, 100 * 1000 * 1000);
        QCOMPARE(meter.bytesPerSecond(), -1.0); // too soon to say
        // From here the samples lie on a line of 1,000 bytes per millisecond, reaching 52,000,000
        // bytes at 2000 ms.
        for (qint64 ms = 200; ms <= 2000; ms += 100)
            meter.updateAt(ms, 50 * 1000 * 1000 + ms * 1000, 100 * 1000 * 1000);
        QCOMPARE(qRound(meter.bytesPerSecond()), 1000 * 1000);
        // 48,000,000 bytes remain at 1,000,000 bytes a second, which makes 48 s.
        QCOMPARE(meter.secondsLeft(), qint64(48));

        // Then ten times slower for six seconds: the old pace has left the window.
        qint64 received = 52 * 1000 * 1000;
        // 60 steps of 10,000 bytes, one each 100 ms, make 100,000 bytes a second.
        for (qint64 ms = 2100; ms <= 8000; ms += 100) {
            received += 10 * 1000;
            meter.updateAt(ms, received, 100 * 1000 * 1000);
        }
        // An average over the whole 8 s would give 2,600,000 / 8 = 325,000 bytes a second, so 100
        // proves that the fast start is forgotten. Dividing before rounding leaves room for small
        // deviations.
        QCOMPARE(qRound(meter.bytesPerSecond() / 1000), 100);
    }
};

TQCN_TEST_GUILESS_MAIN(TestTransferMeter)
#include "tst_transfermeter.moc"
