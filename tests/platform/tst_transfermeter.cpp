#include "platform/TransferMeter.h"
#include "tests/support/TestMain.h"

#include <QTest>

class TestTransferMeter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<qint64>("secondsLeft");
        QTest::addColumn<QString>("text");
        const qint64 mb = 1024 * 1024;
        QTest::newRow("all known") << qint64(12.3 * mb) << qint64(85 * mb) << 2.1 * mb << qint64(35)
                                   << "12.3 MB / 85.0 MB · 2.1 MB/s · 剩余 35 秒";
        QTest::newRow("speed not known yet")
            << qint64(512) << qint64(4096) << -1.0 << qint64(-1) << "512 B / 4.0 KB";
        QTest::newRow("no total") << qint64(1536) << qint64(-1) << 100.0 << qint64(-1) << "1.5 KB · 100 B/s";
        QTest::newRow("minutes") << qint64(mb) << qint64(100 * mb) << 1024.0 * 300 << qint64(125)
                                 << "1.0 MB / 100.0 MB · 300.0 KB/s · 剩余 2 分 05 秒";
        QTest::newRow("hours") << qint64(0) << qint64(900 * mb) << 1024.0 << qint64(3 * 3600 + 7 * 60)
                               << "0 B / 900.0 MB · 1.0 KB/s · 剩余 3 小时 07 分";
    }
    void texts()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(qint64, secondsLeft);
        QFETCH(QString, text);
        QCOMPARE(TransferMeter::text(received, total, speed, secondsLeft), text);
    }

    // The speed is taken over the last seconds: bytes that were there at the start (a resumed part)
    // do not count, and a connection that slows down shows it.
    void speedFollowsTheRecentPast()
    {
        TransferMeter meter;
        meter.restart(50 * 1000 * 1000);
        meter.updateAt(100, 50 * 1000 * 1000, 100 * 1000 * 1000);
        QCOMPARE(meter.bytesPerSecond(), -1.0); // too soon to say
        for (qint64 ms = 200; ms <= 2000; ms += 100)
            meter.updateAt(ms, 50 * 1000 * 1000 + ms * 1000, 100 * 1000 * 1000);
        QCOMPARE(qRound(meter.bytesPerSecond()), 1000 * 1000);
        QCOMPARE(meter.secondsLeft(), qint64(48));

        // Then ten times slower for six seconds: the old pace has left the window.
        qint64 received = 52 * 1000 * 1000;
        for (qint64 ms = 2100; ms <= 8000; ms += 100) {
            received += 10 * 1000;
            meter.updateAt(ms, received, 100 * 1000 * 1000);
        }
        QCOMPARE(qRound(meter.bytesPerSecond() / 1000), 100);
    }
};

TQCN_TEST_GUILESS_MAIN(TestTransferMeter)
#include "tst_transfermeter.moc"
