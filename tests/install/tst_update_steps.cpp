// The update's decisions and progress lines, apart from the dialog: digest comparison, what a
// wrong digest leads to, the download's two lines across a dropped connection, and when the
// main window says that the update server cannot be reached.
#include "core/ServerWaiting.h"
#include "install/UpdateSteps.h"
#include "tests/support/TestMain.h"

#include <QTest>

class TestUpdateSteps : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void digestsMatch_data()
    {
        QTest::addColumn<QString>("computed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("match");
        const QString digest = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        QTest::newRow("same") << digest << digest << true;
        QTest::newRow("record in lower case") << digest << digest.toLower() << true;
        QTest::newRow("record with a trailing blank") << digest << digest + u' ' << true;
        QTest::newRow("another digest")
            << digest << QStringLiteral("0123456789ABCDEF0123456789ABCDEE") << false;
        QTest::newRow("empty record") << digest << QString() << false;
        QTest::newRow("record cut short") << digest << digest.left(31) << false;
    }
    void digestsMatch()
    {
        QFETCH(QString, computed);
        QFETCH(QString, expected);
        QFETCH(bool, match);
        QCOMPARE(UpdateSteps::digestsMatch(computed, expected), match);
    }

    void afterMismatch_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<int>("next");
        const QString a = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
        const QString b = QStringLiteral("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
        QTest::newRow("first mismatch: download again")
            << QString() << a << int(UpdateSteps::Mismatch::DownloadAgain);
        QTest::newRow("the fresh copy is the same") << a << a << int(UpdateSteps::Mismatch::ServerDisagrees);
        QTest::newRow("the fresh copy differs") << a << b << int(UpdateSteps::Mismatch::DownloadsDiffer);
    }
    void afterMismatch()
    {
        QFETCH(QString, earlier);
        QFETCH(QString, digest);
        QFETCH(int, next);
        QCOMPARE(int(UpdateSteps::afterMismatch(earlier, digest)), next);
    }

    // A mirror button before the manifest has come: while the server keeps failing, waiting would
    // not help, so the refusal says where else the localization is to be had.
    void mirrorRefusal_data()
    {
        QTest::addColumn<bool>("manifestRead");
        QTest::addColumn<bool>("serverUnreachable");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("refusal");
        const QString away = QStringLiteral(
            "暂时无法访问更新服务器，所以还不知道载点地址。本程序仍在自动重试。\r\n\r\n"
            "也可以到汉化组主页 tqcn-project.org 下载汉化，或加入交流QQ群 730615284 寻求帮助。");
        QTest::newRow("server failing") << false << true << "" << away;
        QTest::newRow("manifest on its way")
            << false << false << ""
            << "尚未获取到载点地址。\r\n\r\n请等待主窗口显示“最新TQ汉化版本”后再试。";
        QTest::newRow("read, no address") << true << false << " "
                                          << "服务器没有提供这个载点的地址。\r\n\r\n请换用其他载点。";
        QTest::newRow("read, usable address") << true << false << "https://a.example/1"
                                              << "";
    }
    void mirrorRefusal()
    {
        QFETCH(bool, manifestRead);
        QFETCH(bool, serverUnreachable);
        QFETCH(QString, address);
        QFETCH(QString, refusal);
        QCOMPARE(UpdateSteps::mirrorRefusal(manifestRead, serverUnreachable, address), refusal);
    }

    // Three failed attempts, or ten seconds of one that gets no answer.
    void serverUnreachable_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("msSinceFirst");
        QTest::addColumn<bool>("unreachable");
        QTest::newRow("one quick failure") << 1 << qint64(1000) << false;
        QTest::newRow("two quick failures") << 2 << qint64(2000) << false;
        QTest::newRow("three quick failures") << 3 << qint64(3000) << true;
        QTest::newRow("first attempt unanswered for 9 s") << 0 << qint64(9000) << false;
        QTest::newRow("first attempt unanswered for 10 s") << 0 << qint64(10000) << true;
    }
    void serverUnreachable()
    {
        QFETCH(int, failures);
        QFETCH(qint64, msSinceFirst);
        QFETCH(bool, unreachable);
        ServerWaiting waiting;
        waiting.attemptStartedAt(500);
        for (int i = 0; i < failures; ++i)
            waiting.attemptFailed();
        QCOMPARE(waiting.unreachableAt(500 + msSinceFirst), unreachable);
        // The fixed waiting text stays in front either way.
        QVERIFY(ServerWaiting::announcementText(unreachable).startsWith(QStringLiteral("正在获取公告...")));
    }
};

TQCN_TEST_GUILESS_MAIN(TestUpdateSteps)
#include "tst_update_steps.moc"
