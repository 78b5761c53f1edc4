// Failed calls, not kills: a move refused after the commit mark, a full disk while filing the
// originals, a scanner holding a file for a moment, a damaged backup index, and the hostile
// packages and game updates that reach the bookkeeping. The installation must stay whole, the
// originals must never be lost, and the report must say what happened.
#include "extract/tool/FaultSeam.h"
#include "extract/tool/StagedInstall.h"
#include "extract/tool/ZipExtractor.h"
#include "tests/support/FileTree.h"
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using tqcn_extract::StagedInstall;
using Result = StagedInstall::Result;
using Recovery = tqcn_extract::Transaction::Recovery;
namespace fs = tqcn_extract::fs;

Q_DECLARE_METATYPE(fs::Call)

namespace {

// A game installation and a localization package that replaces three of its files and adds one in
// a new nested folder.
struct Setup
{
    QTemporaryDir dir;
    QString install = dir.path() + QStringLiteral("/install");

    QString work() const { return install + QStringLiteral("/tqcn"); }
    QString file(const QString& relative) const { return install + u'/' + relative; }
    QString package() const { return dir.path() + QStringLiteral("/a.zip"); }

    bool make(ZipMaker zip = packageZip())
    {
        return dir.isValid() && QDir().mkpath(work()) &&
               writeAll(file(QStringLiteral("terraquill.exe")), "launcher") &&
               writeAll(file(QStringLiteral("lib/TQCore.jar")), "host core") &&
               writeAll(file(QStringLiteral("lib/TQUtils.jar")), "host utils") &&
               writeAll(file(QStringLiteral("assets/a.lang")), "host a") && zip.write(package());
    }
    static ZipMaker packageZip()
    {
        ZipMaker zip;
        zip.addFile(QStringLiteral("lib/TQCore.jar"), "cn core");
        zip.addFile(QStringLiteral("lib/TQUtils.jar"), "cn utils");
        zip.addFile(QStringLiteral("assets/a.lang"), "cn a");
        zip.addFile(QStringLiteral("lang/zh/zh.txt"), "cn");
        return zip;
    }

    StagedInstall installer(std::ostringstream& log) const
    {
        return StagedInstall(install.toStdString(), work().toStdString(), log);
    }
    StagedInstall::Outcome install_() const
    {
        std::ostringstream log;
        return installer(log).install(package().toStdString());
    }
    StagedInstall::Outcome restore() const
    {
        std::ostringstream log;
        return installer(log).restore();
    }
    Recovery recover() const
    {
        std::ostringstream log;
        return installer(log).recover();
    }
    bool journalLeft() const { return QFileInfo::exists(work() + QStringLiteral("/journal")); }
};

// Fails every call of one kind from the first step of a given name on, as a disk that filled up or
// a folder that became read-only there would; or only once, as a scanner holding a file would.
struct Failing
{
    fs::Call call;
    std::string fromStep;
    bool once = false;
    fs::ErrorKind kind = fs::ErrorKind::DiskFull;
    bool armed = false;
    int failed = 0;
};

} // namespace

class TestInstallFailures : public QObject
{
    Q_OBJECT

    // Runs work with calls failing as failing says; the seam and the observer go with it.
    static StagedInstall::Outcome
    withFailures(Failing& failing, bool windowsLike,
                 const std::function<StagedInstall::Outcome(StagedInstall&)>& work, const Setup& s)
    {
        fs::Seam seam;
        seam.windowsLike = windowsLike;
        seam.retryAtOnce = true;
        seam.before = [&failing](fs::Call call, const std::string& path) -> fs::Error {
            if (!failing.armed || call != failing.call || (failing.once && failing.failed > 0))
                return {};
            ++failing.failed;
            return {failing.kind, std::string(fs::callName(call)) + ' ' + path + ": failed on purpose"};
        };
        const fs::SeamScope scope(seam);
        std::ostringstream log;
        StagedInstall run = s.installer(log);
        run.setObserver([&failing](const std::string& step) {
            if (step.rfind(failing.fromStep, 0) == 0)
                failing.armed = true;
            return true;
        });
        return work(run);
    }

private slots:
    // After the commit mark every new file is in place; a failure while the originals are filed
    // must neither lose them nor be reported as an installation that is done.
    void failureAfterTheCommitMark_data()
    {
        QTest::addColumn<fs::Call>("call");
        QTest::addColumn<QString>("fromStep");
        QTest::addColumn<bool>("windowsLike");
        QTest::newRow("filing the originals") << fs::Call::Rename << "commit mark" << false;
        QTest::newRow("filing the originals, Windows") << fs::Call::Rename << "commit mark" << true;
        QTest::newRow("a folder in the store, Windows") << fs::Call::MakeFolder << "commit mark" << true;
        QTest::newRow("the new index") << fs::Call::Rename << "index" << false;
        QTest::newRow("the trash cannot be made") << fs::Call::MakeFolder << "clean up" << true;
        QTest::newRow("the journal cannot be removed") << fs::Call::Remove << "clean up" << true;
    }
    void failureAfterTheCommitMark()
    {
        QFETCH(fs::Call, call);
        QFETCH(QString, fromStep);
        QFETCH(bool, windowsLike);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install);
        Failing failing{call, fromStep.toStdString()};
        const StagedInstall::Outcome outcome = withFailures(
            failing, windowsLike, [&](StagedInstall& run) { return run.install(s.package().toStdString()); },
            s);
        QVERIFY(failing.failed > 0);
        QCOMPARE(outcome.result, Result::Unfinished);
        QVERIFY(s.journalLeft());
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core"));

        QCOMPARE(s.recover(), Recovery::Completed);
        QVERIFY(!s.journalLeft());
        QCOMPARE(readAll(s.file(QStringLiteral("lang/zh/zh.txt"))), QByteArray("cn"));
        QCOMPARE(s.restore().result, Result::Installed);
        QCOMPARE(installationTree(s.install), original);
    }

    // A scanner holds a file for a moment: the move is tried again and the install goes through.
    void transientRefusal_data()
    {
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<bool>("windowsLike");
        QTest::newRow("install") << false << false;
        QTest::newRow("install, Windows") << false << true;
        QTest::newRow("restore") << true << false;
        QTest::newRow("restore, Windows") << true << true;
    }
    void transientRefusal()
    {
        QFETCH(bool, restoring);
        QFETCH(bool, windowsLike);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install);
        if (restoring)
            QCOMPARE(s.install_().result, Result::Installed);
        const InstallationTree before = installationTree(s.install);
        for (const fs::Call call : {fs::Call::Rename, fs::Call::Exchange, fs::Call::Link}) {
            Failing failing{call, "journal", true, fs::ErrorKind::InUse};
            const StagedInstall::Outcome outcome = withFailures(
                failing, windowsLike,
                [&](StagedInstall& run) {
                    return restoring ? run.restore() : run.install(s.package().toStdString());
                },
                s);
            QCOMPARE(outcome.result, Result::Installed);
            QVERIFY(!s.journalLeft());
            if (restoring) {
                QCOMPARE(installationTree(s.install), original);
                QCOMPARE(s.install_().result, Result::Installed);
            } else {
                QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core"));
                QCOMPARE(s.restore().result, Result::Installed);
            }
        }
        QCOMPARE(installationTree(s.install), restoring ? before : original);
    }

    // An index that cannot be read wholly is never taken for "no backup": the install stops before
    // anything changes and the store is set aside, originals and all.
    void unreadableIndex_data()
    {
        QTest::addColumn<QByteArray>("cutTo"); // what is left of the index: "<records>" or a text
        QTest::addColumn<bool>("restoring");
        QTest::newRow("cut at a record") << QByteArray("2") << false;
        QTest::newRow("cut at a record, restore") << QByteArray("2") << true;
        QTest::newRow("cut mid-line") << QByteArray("mid") << false;
        QTest::newRow("garbage record") << QByteArray("garbage") << false;
        QTest::newRow("empty") << QByteArray("empty") << true;
    }
    void unreadableIndex()
    {
        QFETCH(QByteArray, cutTo);
        QFETCH(bool, restoring);
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed);
        const QString indexFile = s.work() + QStringLiteral("/backup/index");
        const QByteArray index = readAll(indexFile);
        QByteArray damaged;
        if (cutTo == "mid")
            damaged = index.left(index.indexOf('\n', index.indexOf('\n') + 1) - 3);
        else if (cutTo == "garbage")
            damaged =
                index.left(index.indexOf('\n') + 1) + "no tabs here\n" + index.mid(index.indexOf('\n') + 1);
        else if (cutTo != "empty")
            damaged = index.split('\n').mid(0, cutTo.toInt() + 1).join('\n') + '\n';
        QVERIFY(writeAll(indexFile, damaged));
        const InstallationTree installed = installationTree(s.install);

        const StagedInstall::Outcome outcome = restoring ? s.restore() : s.install_();
        QCOMPARE(outcome.result, Result::BackupUnreadable);
        QCOMPARE(installationTree(s.install), installed);
        const QStringList setAside = filesBelow(s.work() + QStringLiteral("/set-aside"));
        QVERIFY2(setAside.join(u' ').contains(QStringLiteral("backup-files/lib/TQCore.jar")),
                 qPrintable(setAside.join(u' ')));
        QVERIFY(setAside.join(u' ').contains(QStringLiteral("backup-index")));
        QVERIFY(!QFileInfo::exists(indexFile));
    }

    // The store's original of a file changed since it was filed: it stays in the store, and the
    // player is told, instead of a different file being put back silently.
    void changedOriginalStaysStored()
    {
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed);
        const QString stored = s.work() + QStringLiteral("/backup/files/lib/TQCore.jar");
        QVERIFY(writeAll(stored, "something else"));
        const StagedInstall::Outcome outcome = s.restore();
        QCOMPARE(outcome.result, Result::Installed);
        QCOMPARE(outcome.counts.changed, std::vector<std::string>{"lib/TQCore.jar"});
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core"));
        QCOMPARE(readAll(stored), QByteArray("something else"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQUtils.jar"))), QByteArray("host utils"));
    }

    // Members that would land on the updater's own things refuse the whole package.
    void reservedMembers_data()
    {
        QTest::addColumn<QString>("member");
        QTest::newRow("a stored original") << "tqcn/backup/files/lib/TQCore.jar";
        QTest::newRow("the extractor, other case") << "TQCN/WinRAR.exe";
        QTest::newRow("trailing dot") << "tqcn./journal";
        QTest::newRow("the updater") << "TerraQuill汉化更新程序.exe";
        QTest::newRow("the updater, other case") << "TERRAQUILL汉化更新程序.EXE";
    }
    void reservedMembers()
    {
        QFETCH(QString, member);
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed); // a store to plant into
        QVERIFY(Setup::packageZip().addFile(member, "planted").write(s.package()));
        QVERIFY(writeAll(s.file(QStringLiteral("lib/TQCore.jar")), "game update"));
        const InstallationTree before = installationTree(s.install);
        const QStringList workBefore = filesBelow(s.work());
        QCOMPARE(s.install_().result, Result::Damaged);
        QCOMPARE(installationTree(s.install), before);
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQCore.jar")), QByteArray("host core"));
        QStringList workAfter = filesBelow(s.work());
        workAfter.removeIf([](const QString& f) { return f.startsWith(QStringLiteral("trash/")); });
        QStringList expected = workBefore;
        expected.removeIf([](const QString& f) { return f.startsWith(QStringLiteral("trash/")); });
        QCOMPARE(workAfter, expected);
    }

    // A file the game's update removed stays removed; one it changed stays changed, and the
    // originals of both stay in the store.
    void gameChangesStayOnRestore()
    {
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed);
        QVERIFY(QFile::remove(s.file(QStringLiteral("lib/TQUtils.jar"))));
        QVERIFY(writeAll(s.file(QStringLiteral("assets/a.lang")), "game update"));
        const StagedInstall::Outcome outcome = s.restore();
        QCOMPARE(outcome.result, Result::Installed);
        QCOMPARE(outcome.counts.leftAlone, std::size_t{2});
        QVERIFY(!QFileInfo::exists(s.file(QStringLiteral("lib/TQUtils.jar"))));
        QCOMPARE(readAll(s.file(QStringLiteral("assets/a.lang"))), QByteArray("game update"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("host core"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/assets/a.lang")), QByteArray("host a"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQUtils.jar")),
                 QByteArray("host utils"));
    }

    // Files a hand-run extractor changed after the install are left alone by 还原原版, and their
    // originals are kept, not thrown away.
    void handRunExtractorKeepsOriginals()
    {
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed);
        const QString other = s.dir.path() + QStringLiteral("/b.zip");
        QVERIFY(ZipMaker().addFile(QStringLiteral("lib/TQCore.jar"), "by hand").write(other));
        std::ostringstream report;
        QVERIFY(tqcn_extract::ZipExtractor(report).extract(
            {other.toStdString(), std::nullopt, s.install.toStdString()}));
        const StagedInstall::Outcome outcome = s.restore();
        QCOMPARE(outcome.result, Result::Installed);
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("by hand"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQCore.jar")), QByteArray("host core"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQUtils.jar"))), QByteArray("host utils"));
    }

    // An added folder that cannot be removed: 还原原版 is not done until it is.
    void leftoverFolderIsNotSuccess()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install);
        QCOMPARE(s.install_().result, Result::Installed);
        Failing failing{fs::Call::Remove, "undo", false, fs::ErrorKind::InUse};
        failing.armed = true; // from the start: every removal fails
        const StagedInstall::Outcome outcome = withFailures(
            failing, false, [](StagedInstall& run) { return run.restore(); }, s);
        QVERIFY(outcome.result != Result::Installed);
        QCOMPARE(outcome.result, Result::Unfinished);
        QCOMPARE(s.recover(), Recovery::Completed);
        QCOMPARE(installationTree(s.install), original);
    }

#ifndef _WIN32
    // `lib` is the player's link to another disk: a kill after the copy of an added file and before
    // the staged one is removed must not leave the added file behind.
    void killBetweenCopyAndRemovalAcrossDisks()
    {
        QTemporaryDir otherDisk(QStringLiteral("/dev/shm/tqcn-test-XXXXXX"));
        struct stat here
        {
        }, there{};
        if (!otherDisk.isValid() || ::stat("/tmp", &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
            here.st_dev == there.st_dev)
            QSKIP("needs /dev/shm on a file system of its own");
        Setup s;
        QVERIFY(s.make(ZipMaker().addFile(QStringLiteral("lib/new.jar"), "added")));
        QVERIFY(QDir(s.file(QStringLiteral("lib"))).removeRecursively());
        QVERIFY(writeAll(otherDisk.path() + QStringLiteral("/lib/TQCore.jar"), "host core"));
        QVERIFY(makeFolderLink(otherDisk.path() + QStringLiteral("/lib"), s.file(QStringLiteral("lib"))));
        const InstallationTree original = installationTree(s.install);
        const pid_t child = ::fork();
        if (child == 0) {
            fs::Seam seam;
            seam.before = [](fs::Call call, const std::string& path) {
                // The only removal of the file itself: the staged copy, once it was copied across.
                const std::string name = "/new.jar";
                if (call == fs::Call::Remove && path.size() > name.size() &&
                    path.compare(path.size() - name.size(), name.size(), name) == 0)
                    ::kill(::getpid(), SIGKILL);
                return fs::Error{};
            };
            const fs::SeamScope scope(seam);
            s.install_();
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), "the kill point was never reached");
        QCOMPARE(s.recover(), Recovery::RolledBack);
        QCOMPARE(installationTree(s.install), original);
        QVERIFY(!QFileInfo::exists(otherDisk.path() + QStringLiteral("/lib/new.jar")));
    }

    // A folder of the installation swapped for a link to somewhere else while 还原原版 runs: no move
    // may reach through it, before or after the folder was first used.
    void folderSwappedForALink_data()
    {
        QTest::addColumn<QString>("atStep");
        QTest::newRow("before its first move") << "journal";
        QTest::newRow("between two moves in it") << "aside lib/TQUtils.jar";
    }
    void folderSwappedForALink()
    {
        QFETCH(QString, atStep);
        Setup s;
        QVERIFY(s.make());
        QCOMPARE(s.install_().result, Result::Installed);
        const QString outside = s.dir.path() + QStringLiteral("/outside");
        QVERIFY(writeAll(outside + QStringLiteral("/TQCore.jar"), "cn core"));
        QVERIFY(writeAll(outside + QStringLiteral("/TQUtils.jar"), "cn utils"));
        const QStringList outsideBefore = filesBelow(outside);
        std::ostringstream log;
        StagedInstall run = s.installer(log);
        bool tried = false;
        bool swapped = false;
        run.setObserver([&](const std::string& step) {
            if (step == atStep.toStdString() && !tried) {
                tried = true;
                swapped = QDir(s.install).rename(QStringLiteral("lib"), QStringLiteral("lib-moved")) &&
                          makeFolderLink(outside, s.file(QStringLiteral("lib")));
            }
            return true;
        });
        run.restore();
        QVERIFY(tried);
#ifdef _WIN32
        // A folder held open cannot be renamed on Windows: once used, it cannot be swapped at all.
        QCOMPARE(swapped, atStep == u"journal");
#else
        QVERIFY(swapped);
#endif
        QCOMPARE(filesBelow(outside), outsideBefore);
        QCOMPARE(readAll(outside + QStringLiteral("/TQUtils.jar")), QByteArray("cn utils"));
        s.recover();
        QCOMPARE(filesBelow(outside), outsideBefore);
    }

    // Whatever installs must restore: a package 2,000 folders deep, whose paths outgrow the system's
    // limit for a whole path.
    void deepFoldersRestore()
    {
        if (runningUnderWine())
            QSKIP("Wine looks up every element of a long path on the host, and takes minutes here");
        Setup s;
        QString deep;
        for (int i = 0; i < 2000; ++i)
            deep += QStringLiteral("d/");
        QVERIFY(s.make(Setup::packageZip().addFile(deep + QStringLiteral("f.txt"), "deep")));
        const InstallationTree original = installationTree(s.install);
        QCOMPARE(s.install_().result, Result::Installed);
        QCOMPARE(s.install_().result, Result::Installed); // and over itself
        const StagedInstall::Outcome outcome = s.restore();
        QCOMPARE(outcome.result, Result::Installed);
        QVERIFY(outcome.counts.kept.empty());
        QCOMPARE(installationTree(s.install), original);
        QVERIFY(!QFileInfo::exists(s.file(QStringLiteral("d"))));
    }

    // In an installation copied since, undoing a reinstall of the same file keeps the player's mode.
    void copiedReinstallKeepsMode()
    {
        Setup s;
        QVERIFY(s.make(ZipMaker().addFile(QStringLiteral("bin/run.sh"), "#!/bin/sh\n", 0644)));
        QVERIFY(writeAll(s.file(QStringLiteral("bin/run.sh")), "host run"));
        QVERIFY(QFile::setPermissions(s.file(QStringLiteral("bin/run.sh")),
                                      QFile::permissions(s.file(QStringLiteral("bin/run.sh"))) |
                                          QFile::ExeOwner | QFile::ExeUser));
        QCOMPARE(s.install_().result, Result::Installed);
        const QString copy = s.dir.path() + QStringLiteral("/copy");
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), s.install, copy}), 0);
        struct stat before
        {};
        QCOMPARE(::stat((copy + QStringLiteral("/bin/run.sh")).toLocal8Bit().constData(), &before), 0);
        QVERIFY(before.st_mode & S_IXUSR);
        std::ostringstream log;
        StagedInstall again(copy.toStdString(), (copy + QStringLiteral("/tqcn")).toStdString(), log);
        again.setObserver([](const std::string& step) { return step != "commit mark"; });
        QCOMPARE(again.install(s.package().toStdString()).result, Result::Abandoned);
        StagedInstall recovery(copy.toStdString(), (copy + QStringLiteral("/tqcn")).toStdString(), log);
        QCOMPARE(recovery.recover(), Recovery::RolledBack);
        struct stat after
        {};
        QCOMPARE(::stat((copy + QStringLiteral("/bin/run.sh")).toLocal8Bit().constData(), &after), 0);
        QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    }
#endif
};

TQCN_TEST_APPLESS_MAIN(TestInstallFailures)
#include "tst_install_failures.moc"
