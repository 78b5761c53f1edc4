// Whether another program runs from a folder, against real processes of this test.
#include "platform/RunningHost.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

class TestRunningHost : public QObject
{
    Q_OBJECT
private slots:
#ifdef Q_OS_WIN
    // Windows names no process by the files it holds: a library held open anywhere cannot be opened
    // exclusively, and that is the whole check there.
    void findsTheCoreLibraryHeldOpen_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("counts");
        QTest::newRow("closed") << "closed" << false;
        QTest::newRow("held open for reading") << "read" << true;
        QTest::newRow("held open for writing") << "write" << true;
        QTest::newRow("missing") << "missing" << false;
    }
    void findsTheCoreLibraryHeldOpen()
    {
        QFETCH(QString, state);
        QFETCH(bool, counts);
        QTemporaryDir install;
        QVERIFY(install.isValid());
        const QString core = install.filePath(QStringLiteral("TQCore.jar"));
        QFile file(core);
        if (state != u"missing") {
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
        }
        if (state == u"read" || state == u"write")
            QVERIFY(file.open(state == u"read" ? QIODevice::ReadOnly : QIODevice::ReadWrite));
        QString who;
        QCOMPARE(RunningHost::isRunningFrom(install.path(), core, &who), counts);
        if (counts)
            QVERIFY2(who.contains(QStringLiteral("TQCore.jar")), qPrintable(who));
        file.close();
        QVERIFY(!RunningHost::isRunningFrom(install.path(), core));
    }
#else
    // A process that is not this test's child (started detached, as TerraQuill would have been
    // started by the player), found by a file it holds open. A program whose working folder is
    // there (a shell opened in the install folder) holds nothing the installation replaces.
    void findsAProcessInTheFolder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("counts");
        QTest::newRow("working folder inside") << "cwd" << false;
        QTest::newRow("a file inside held open") << "open file" << true;
        QTest::newRow("nothing inside") << "" << false;
    }
    void findsAProcessInTheFolder()
    {
        QFETCH(QString, how);
        QFETCH(bool, counts);
        QTemporaryDir install;
        QTemporaryDir elsewhere;
        QVERIFY(install.isValid() && elsewhere.isValid());
        const QString core = install.filePath(QStringLiteral("TQCore.jar"));
        QFile file(core);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QVERIFY(!RunningHost::isRunningFrom(install.path(), core));
        qint64 pid = 0;
        if (how == u"open file") {
            QVERIFY(QProcess::startDetached(QStringLiteral("tail"), {QStringLiteral("-f"), core},
                                            elsewhere.path(), &pid));
        } else {
            QVERIFY(QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")},
                                            how == u"cwd" ? install.path() : elsewhere.path(), &pid));
        }
        const auto stop =
            qScopeGuard([pid] { QProcess::execute(QStringLiteral("kill"), {QString::number(pid)}); });

        QString who;
        if (!counts) {
            // Long enough for the process to have started and changed into its folder.
            QTest::qWait(300);
            QVERIFY(!RunningHost::isRunningFrom(install.path(), core, &who));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(RunningHost::isRunningFrom(install.path(), core, &who), 3000);
        QVERIFY2(who.contains(QString::number(pid)), qPrintable(who));
    }

    // This process itself and its own children (the updater and the extractors it starts) run
    // from the folder too, and never count.
    void ignoresThisProcessAndItsChildren()
    {
        QTemporaryDir install;
        QVERIFY(install.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(install.path()));
        const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });
        QProcess child;
        child.setWorkingDirectory(install.path());
        child.start(QStringLiteral("sleep"), {QStringLiteral("5")});
        QVERIFY(child.waitForStarted());
        QVERIFY(!RunningHost::isRunningFrom(install.path(), install.filePath(QStringLiteral("TQCore.jar"))));
        child.kill();
        child.waitForFinished();
    }
#endif
};

TQCN_TEST_GUILESS_MAIN(TestRunningHost)
#include "tst_running_host.moc"
