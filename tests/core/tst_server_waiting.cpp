// When the manifest fetch asks the update server again, and what it says meanwhile.
#include "core/ServerWaiting.h"
#include "tests/support/TestMain.h"

#include <QTest>

Q_DECLARE_METATYPE(ServerWaiting::Failure)

class TestServerWaiting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Failed attempts in a row, each failing at once when asked: the times the server is asked at.
    void pausesGrowToHalfAMinute()
    {
        ServerWaiting waiting;
        QList<qint64> asked;
        for (qint64 ms = 0; ms <= 200000; ms += 100) {
            if (!waiting.attemptDueAt(ms))
                continue;
            asked << ms;
            waiting.attemptStartedAt(ms);
            waiting.attemptFailedAt(ms, ServerWaiting::Failure::NoAnswer);
        }
        QList<qint64> gaps;
        for (qsizetype i = 1; i < asked.size(); ++i)
            gaps << asked[i] - asked[i - 1];
        QCOMPARE(gaps.mid(0, 8), (QList<qint64>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    }

    // A success ends the pauses: a later failure starts again from one second.
    void successStartsAfresh()
    {
        ServerWaiting waiting;
        for (int i = 0; i < 4; ++i)
            waiting.attemptFailedAt(0, ServerWaiting::Failure::ServerError);
        QVERIFY(!waiting.attemptDueAt(7999));
        waiting.attemptSucceeded();
        QVERIFY(waiting.attemptDueAt(1));
        waiting.attemptFailedAt(100, ServerWaiting::Failure::ServerError);
        QVERIFY(!waiting.attemptDueAt(1099));
        QVERIFY(waiting.attemptDueAt(1100));
    }

    void whatAFailureSays_data()
    {
        using F = ServerWaiting::Failure;
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<bool>("transient");
        QTest::addColumn<F>("failure");
        QTest::newRow("no connection") << 0 << true << F::NoAnswer;
        QTest::newRow("no answer in time") << 0 << false << F::NoAnswer;
        QTest::newRow("404") << 404 << false << F::ServerError;
        QTest::newRow("500") << 500 << true << F::ServerError;
        QTest::newRow("503") << 503 << true << F::ServerError;
        QTest::newRow("body cut short") << 200 << true << F::NoAnswer;
        QTest::newRow("body far too large") << 200 << false << F::ServerError;
    }
    void whatAFailureSays()
    {
        QFETCH(int, httpStatus);
        QFETCH(bool, transient);
        QFETCH(ServerWaiting::Failure, failure);
        QCOMPARE(ServerWaiting::failureOf(httpStatus, transient), failure);
    }
};

TQCN_TEST_GUILESS_MAIN(TestServerWaiting)
#include "tst_server_waiting.moc"
