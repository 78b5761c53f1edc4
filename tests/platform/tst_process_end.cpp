// How the programs end: the status and the last buffered output reach the parent, after worker
// threads with thread_local destructors have come and gone.
#include "tests/support/TestMain.h"

#include <QProcess>
#include <QTest>

class TestProcessEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endsWithStatusAndOutput_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("status");
        QTest::newRow("success") << QStringLiteral("done") << 0;
        QTest::newRow("failure") << QStringLiteral("2 failed") << 2;
        QTest::newRow("large status") << QStringLiteral("last words") << 121;
    }
    void endsWithStatusAndOutput()
    {
        QFETCH(QString, text);
        QFETCH(int, status);
        QProcess probe;
        probe.start(QStringLiteral(TQCN_PROCESS_END_PROBE), {text, QString::number(status)});
        QVERIFY2(probe.waitForFinished(60000), "the probe did not end");
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), status);
        QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()), text);
    }
};

TQCN_TEST_GUILESS_MAIN(TestProcessEnd)
#include "tst_process_end.moc"
