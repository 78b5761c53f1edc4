// Emptying a folder, on real files: trees, links out of it, stopping half-way, entries that appear
// and vanish while it runs.
#include "platform/FolderEmptier.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

bool writeFile(const QString& path, const QByteArray& content = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// folders × files, each folder with a nested one holding a file of its own; returns the number of
// entries made (files and folders).
int makeTree(const QString& root, int folders, int filesPerFolder)
{
    int made = 0;
    for (int f = 0; f < folders; ++f) {
        const QString folder = root + QStringLiteral("/run-%1/part %2").arg(f % 3).arg(f);
        if (!QDir().mkpath(folder + QStringLiteral("/nested/deeper")))
            return -1;
        for (int i = 0; i < filesPerFolder; ++i) {
            if (!writeFile(folder + QStringLiteral("/file-%1.dat").arg(i)))
                return -1;
        }
        if (!writeFile(folder + QStringLiteral("/nested/deeper/last.txt")))
            return -1;
        made += filesPerFolder + 1 + 3; // the files, last.txt, part/nested/deeper
    }
    return made + qMin(folders, 3); // the run-N folders
}

int countBelow(const QString& root)
{
    int n = 0;
    const QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QFileInfo& info : QDir(root).entryInfoList(filter)) {
        ++n;
        if (info.isDir() && !info.isSymLink())
            n += countBelow(info.filePath());
    }
    return n;
}

FolderEmptying::Result emptyAll(const QString& folder, QStringList* log = nullptr)
{
    return FolderEmptying::emptyFolder(
        folder, [] { return true; },
        [log](const QString& line) {
            if (log)
                *log << line;
        });
}

} // namespace

class TestFolderEmptier : public QObject
{
    Q_OBJECT
private slots:
    // Many files in nested folders, some read-only and one folder without write permission (a
    // member extracted with a restrictive mode): all gone, the folder itself stays.
    void emptiesATree()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trash = dir.filePath(QStringLiteral("trash"));
        const int made = makeTree(trash, 60, 50);
        QVERIFY(made > 0);
        const QString readOnly = trash + QStringLiteral("/run-0/part 0/file-1.dat");
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner));
        const QString closedFolder = trash + QStringLiteral("/run-1/part 1/nested");
        QVERIFY(QFile::setPermissions(closedFolder, QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(writeFile(trash + QStringLiteral("/.hidden")));
        QCOMPARE(countBelow(trash), made + 1);

        QStringList log;
        const FolderEmptying::Result result = emptyAll(trash, &log);
        QVERIFY2(log.isEmpty(), qPrintable(log.join(u'\n')));
        QCOMPARE(result.failed, 0);
        QCOMPARE(result.removed, made + 1);
        QVERIFY(!result.stopped);
        QVERIFY(QFileInfo(trash).isDir());
        QCOMPARE(countBelow(trash), 0);
        // Nothing to do is no failure either.
        QCOMPARE(emptyAll(trash).removed, 0);
        QCOMPARE(emptyAll(dir.filePath(QStringLiteral("missing"))).failed, 0);
    }

#ifdef Q_OS_UNIX
    // POSIX only: QFile::link makes a shortcut file on Windows, which is an ordinary file there;
    // the links this is about (a folder link leading out of the trash) are made here with symlink.
    void removesLinksNotTheirTargets_data()
    {
        QTest::addColumn<QString>("linkAt"); // below the trash
        QTest::addColumn<QString>("target"); // "folder", "file" or "missing", outside the trash
        QTest::newRow("link to a folder outside") << "out"
                                                  << "folder";
        QTest::newRow("link to a file outside") << "out.txt"
                                                << "file";
        QTest::newRow("link deep inside to a folder outside") << "a/b/c/out"
                                                              << "folder";
        QTest::newRow("dangling link") << "a/gone"
                                       << "missing";
    }
    void removesLinksNotTheirTargets()
    {
        QFETCH(QString, linkAt);
        QFETCH(QString, target);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trash = dir.filePath(QStringLiteral("trash"));
        const QString outside = dir.filePath(QStringLiteral("game"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/lib")));
        QVERIFY(writeFile(outside + QStringLiteral("/lib/TQCore.jar"), "original"));
        QVERIFY(writeFile(outside + QStringLiteral("/readme.txt"), "keep"));
        const QString link = trash + u'/' + linkAt;
        QVERIFY(QDir().mkpath(QFileInfo(link).path()));
        const QString pointsTo = target == u"folder" ? outside
                                 : target == u"file" ? outside + QStringLiteral("/readme.txt")
                                                     : dir.filePath(QStringLiteral("nowhere"));
        QVERIFY(QFile::link(pointsTo, link));
        QVERIFY(writeFile(trash + QStringLiteral("/staged.txt")));

        const FolderEmptying::Result result = emptyAll(trash);
        QCOMPARE(result.failed, 0);
        QCOMPARE(countBelow(trash), 0);
        QVERIFY(QFileInfo(trash).isDir());
        QCOMPARE(countBelow(outside), 3);
        QFile jar(outside + QStringLiteral("/lib/TQCore.jar"));
        QVERIFY(jar.open(QIODevice::ReadOnly));
        QCOMPARE(jar.readAll(), QByteArray("original"));
    }

    // POSIX only, as above. The folder to empty is itself a link: not followed, nothing removed.
    void refusesAFolderThatIsALink()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString outside = dir.filePath(QStringLiteral("game"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + QStringLiteral("/terraquill.exe")));
        const QString trash = dir.filePath(QStringLiteral("trash"));
        QVERIFY(QFile::link(outside, trash));
        QStringList log;
        const FolderEmptying::Result result = emptyAll(trash, &log);
        QCOMPARE(result.removed, 0);
        QCOMPARE(result.failed, 1);
        QCOMPARE(log.size(), 1);
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/terraquill.exe")));
    }
#endif

    // Stopped half-way, the run leaves everything it has not reached exactly as it was; the next
    // run removes the rest.
    void stopHalfWayLeavesTheRest()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trash = dir.filePath(QStringLiteral("trash"));
        const int made = makeTree(trash, 20, 30);
        QVERIFY(made > 0);
        int asked = 0;
        const FolderEmptying::Result first =
            FolderEmptying::emptyFolder(trash, [&asked] { return ++asked <= 100; }, {});
        QVERIFY(first.stopped);
        QVERIFY(first.removed > 0 && first.removed <= 100);
        QCOMPARE(countBelow(trash), made - first.removed);

        const FolderEmptying::Result second = emptyAll(trash);
        QVERIFY(!second.stopped);
        QCOMPARE(first.removed + second.removed, made);
        QCOMPARE(countBelow(trash), 0);
    }

    // New entries appear (another folder renamed in) and others vanish while the run goes on:
    // neither is a failure, and what appeared is removed too.
    void entriesAppearAndVanishMeanwhile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trash = dir.filePath(QStringLiteral("trash"));
        QVERIFY(makeTree(trash, 12, 40) > 0);
        const QString arriving = dir.filePath(QStringLiteral("staging"));
        QVERIFY(makeTree(arriving, 4, 25) > 0);
        int asked = 0;
        QStringList log;
        const FolderEmptying::Result result = FolderEmptying::emptyFolder(
            trash,
            [&] {
                ++asked;
                if (asked == 50)
                    QDir().rename(arriving, trash + QStringLiteral("/1-staging"));
                if (asked == 60) {
                    for (int f = 0; f < 12; ++f)
                        QDir(trash + QStringLiteral("/run-%1/part %2").arg(f % 3).arg(f)).removeRecursively();
                }
                return true;
            },
            [&log](const QString& line) { log << line; });
        QVERIFY2(log.isEmpty(), qPrintable(log.join(u'\n')));
        QCOMPARE(result.failed, 0);
        QVERIFY(!QFileInfo::exists(arriving));
        QCOMPARE(countBelow(trash), 0);
    }

    // On its worker thread: the window's thread goes on, a request made while it runs brings a
    // further run for what arrived meanwhile, and stopping returns at once and leaves the rest.
    void emptierOnItsThread()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString trash = dir.filePath(QStringLiteral("trash"));
        const int made = makeTree(trash, 40, 50);
        QVERIFY(made > 0);
        QStringList log;
        FolderEmptier emptier(trash);
        emptier.setLog([&log](const QString& line) { log << line; });
        QList<FolderEmptying::Result> results;
        connect(&emptier, &FolderEmptier::finished, this,
                [&results](const FolderEmptying::Result& r) { results << r; });

        emptier.start();
        QVERIFY(emptier.isRunning());
        const QString later = dir.filePath(QStringLiteral("later"));
        QVERIFY(makeTree(later, 3, 10) > 0);
        QVERIFY(QDir().rename(later, trash + QStringLiteral("/2-later")));
        emptier.start(); // as after a second extractor run
        QTRY_VERIFY_WITH_TIMEOUT(!emptier.isRunning(), 30000);
        // One run, or two when the first had ended just before the second request.
        QVERIFY(results.size() == 1 || results.size() == 2);
        for (const FolderEmptying::Result& r : results)
            QVERIFY(r.failed == 0 && !r.stopped);
        QCOMPARE(countBelow(trash), 0);
        QVERIFY(log.isEmpty());

        // Stopped right after it began: it ends promptly, and whatever it did not reach is whole.
        const int again = makeTree(trash, 40, 50);
        const qsizetype before = results.size();
        emptier.start();
        QElapsedTimer clock;
        clock.start();
        emptier.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!emptier.isRunning(), 5000);
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(results.size(), before + 1);
        QCOMPARE(countBelow(trash), again - results.last().removed);
        if (results.last().stopped)
            QVERIFY(countBelow(trash) > 0);

        // Destroyed while it runs (closing): waits only for the entry at hand.
        {
            FolderEmptier closing(trash);
            closing.start();
            clock.restart();
        }
        QVERIFY(clock.elapsed() < 2000);
    }
};

TQCN_TEST_GUILESS_MAIN(TestFolderEmptier)
#include "tst_folder_emptier.moc"
