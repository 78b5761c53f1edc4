/*
 * Fixes which action follows from the latest version text and the program's own version. Two
 * placeholder texts mean that the version is not known yet. Otherwise the texts are compared as
 * plain strings, not as numbers: equal is up to date, greater leads to a download and smaller to
 * nothing.
 */
#include "manifest/SelfUpdate.h"
#include "tests/support/TestMain.h"

#include <QTest>

class TestSelfUpdate : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decide_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("own");
        QTest::addColumn<SelfUpdate::Action>("action");
        using A = SelfUpdate::Action;
        QTest::newRow("design text") << "00.00.00"
                                     << "1.0.3" << A::NotKnownYet;
        QTest::newRow("waiting text") << "正在获取版本..."
                                      << "1.0.3" << A::NotKnownYet;
        QTest::newRow("same") << "1.0.3"
                              << "1.0.3" << A::UpToDate;
        QTest::newRow("greater") << "1.1.0"
                                 << "1.0.3" << A::Download;
        QTest::newRow("smaller") << "1.0.2"
                                 << "1.0.3" << A::Nothing;
        // The texts first differ at the fifth character, where '1' sorts before '9', so the
        // numerically higher version counts as smaller.
        QTest::newRow("1.0.10 sorts before 1.0.9") << "1.0.10"
                                                   << "1.0.9" << A::Nothing;
        QTest::newRow("1.0.9 sorts after 1.0.10") << "1.0.9"
                                                  << "1.0.10" << A::Download;
        QTest::newRow("leading part is smaller") << "1.0"
                                                 << "1.0.3" << A::Nothing;
        QTest::newRow("longer is greater") << "1.0.3a"
                                           << "1.0.3" << A::Download;
        // An empty text sorts before every other, so it leads to Nothing rather than NotKnownYet.
        QTest::newRow("empty (no cx_ver)") << ""
                                           << "1.0.3" << A::Nothing;
        // 'B' has a lower character code than 'b'.
        QTest::newRow("case sensitive") << "1.0.3B"
                                        << "1.0.3b" << A::Nothing;
    }
    void decide()
    {
        QFETCH(QString, latest);
        QFETCH(QString, own);
        QFETCH(SelfUpdate::Action, action);
        QCOMPARE(SelfUpdate::decide(latest, own), action);
    }
};

TQCN_TEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
