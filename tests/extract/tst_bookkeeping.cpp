// The installation's bookkeeping read back as the input it is: journals and backup indexes that
// name paths outside the installation, damaged journals, an installation copied or moved after a
// kill, originals missing from the store, and the lock that lets one run at a time change it.
#include "extract/tool/BookkeepingPath.h"
#include "extract/tool/ContentDigest.h"
#include "extract/tool/StagedInstall.h"
#include "tests/support/FileTree.h"
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <optional>
#include <sstream>

using tqcn_extract::StagedInstall;
using Recovery = tqcn_extract::Transaction::Recovery;

namespace {

// An index with one more record, written whole: the record goes before the closing count.
QByteArray withRecord(const QByteArray& index, const QByteArray& record)
{
    QList<QByteArray> lines = index.split('\n');
    lines.removeAll(QByteArray());
    lines.removeLast(); // the end record
    lines << record;
    lines << "end\t" + QByteArray::number(lines.size() - 1); // every record but the header
    return lines.join('\n') + '\n';
}

// An installation, a folder beside it that nothing may touch (with a link to it inside the
// installation), and a localization package.
struct Setup
{
    QTemporaryDir dir;
    QString install = dir.path() + QStringLiteral("/install");
    QString outside = dir.path() + QStringLiteral("/victim");

    QString work() const { return install + QStringLiteral("/tqcn"); }
    QString file(const QString& relative) const { return install + u'/' + relative; }

    bool make()
    {
        bool ok = dir.isValid() && QDir().mkpath(work()) &&
                  writeAll(file(QStringLiteral("terraquill.exe")), "launcher") &&
                  writeAll(file(QStringLiteral("lib/TQCore.jar")), "host core") &&
                  writeAll(file(QStringLiteral("lib/TQUtils.jar")), "host utils") &&
                  writeAll(outside + QStringLiteral("/secret.txt"), "secret") &&
                  writeAll(outside + QStringLiteral("/secret.txt.tqcn-part"), "part") &&
                  QDir().mkpath(outside + QStringLiteral("/empty"));
        ok = ok && makeFolderLink(outside, file(QStringLiteral("out")));
        ZipMaker zip;
        zip.addFile(QStringLiteral("lib/TQCore.jar"), "cn core");
        zip.addFile(QStringLiteral("lib/TQUtils.jar"), "cn utils");
        zip.addFile(QStringLiteral("lang/zh.txt"), "cn");
        return ok && zip.write(package());
    }
    QString package() const { return dir.path() + QStringLiteral("/a.zip"); }

    StagedInstall installer(std::ostringstream& log) const
    {
        return StagedInstall(install.toStdString(), work().toStdString(), log);
    }
    StagedInstall::Result installStoppedAt(const std::string& stop) const
    {
        std::ostringstream log;
        StagedInstall run = installer(log);
        run.setObserver([&](const std::string& step) { return step != stop; });
        return run.install(package().toStdString()).result;
    }
    Recovery recover(std::string* text = nullptr) const
    {
        std::ostringstream log;
        const Recovery result = installer(log).recover();
        if (text)
            *text = log.str();
        return result;
    }
    QStringList outsideFiles() const { return filesBelow(outside); }
    QStringList setAsideFiles() const { return filesBelow(work() + QStringLiteral("/set-aside")); }
};

} // namespace

class TestBookkeeping : public QObject
{
    Q_OBJECT
private slots:
    void safeRelativePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "lib/TQCore.jar" << true;
        QTest::newRow("Chinese") << "汉化/说明.txt" << true;
        QTest::newRow("dot dot") << "../victim/secret.txt" << false;
        QTest::newRow("dot dot inside") << "lib/../../victim" << false;
        QTest::newRow("dot") << "lib/./TQCore.jar" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("drive") << "C:/Windows/win.ini" << false;
        QTest::newRow("drive relative") << "C:win.ini" << false;
        QTest::newRow("UNC") << "//server/share/x" << false;
        QTest::newRow("backslash UNC") << "\\\\server\\share\\x" << false;
        QTest::newRow("backslash dot dot") << "lib\\..\\..\\x" << false;
        QTest::newRow("stream") << "lib/TQCore.jar:evil" << false;
        QTest::newRow("empty element") << "lib//TQCore.jar" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("control") << "lib/a\x01" << false;
    }
    void safeRelativePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(tqcn_extract::isSafeRelativePath(path.toStdString()), safe);
    }

    // Journals that name paths outside the installation, committed or not: nothing outside is
    // touched, the recovery ends (the updater starts), and the journal is kept aside.
    void hostileJournal_data()
    {
        QTest::addColumn<QString>("records");
        QTest::addColumn<bool>("committed");
        QTest::newRow("dot dot, added") << "put\t../victim/secret.txt\t0\t0" << false;
        QTest::newRow("dot dot, removed") << "remove\t../victim/secret.txt\t1\t0" << false;
        QTest::newRow("dot dot, committed") << "put\t../victim/secret.txt\t1\t0" << true;
        QTest::newRow("dot dot folder") << "folder\t../victim/empty" << false;
        QTest::newRow("dot dot drop folder") << "drop-folder\t../victim/empty" << true;
        QTest::newRow("absolute") << "put\t@OUTSIDE@/secret.txt\t0\t0" << false;
        QTest::newRow("absolute, committed") << "put\t@OUTSIDE@/secret.txt\t1\t1" << true;
        QTest::newRow("link out") << "put\tout/secret.txt\t0\t0" << false;
        QTest::newRow("link out, committed") << "put\tout/secret.txt\t1\t0" << true;
        QTest::newRow("link out, folder") << "drop-folder\tout/empty" << true;
        QTest::newRow("drive") << "put\tC:/victim/secret.txt\t0\t0" << false;
        QTest::newRow("UNC") << "put\t\\\\\\\\server\\\\share\\\\secret.txt\t0\t0" << false;
    }
    void hostileJournal()
    {
        QFETCH(QString, records);
        QFETCH(bool, committed);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree before = installationTree(s.install);
        const QStringList outsideBefore = s.outsideFiles();
        records.replace(QStringLiteral("@OUTSIDE@"), s.outside);
        const QByteArray journal =
            "tqcn-journal 2\n" + records.toUtf8() + "\nindex\t0\n" + (committed ? "committed\n" : "");
        QVERIFY(writeAll(s.work() + QStringLiteral("/journal"), journal));

        std::string log;
        QCOMPARE(s.recover(&log), Recovery::SetAside);
        QCOMPARE(s.outsideFiles(), outsideBefore);
        QCOMPARE(readAll(s.outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
        QCOMPARE(installationTree(s.install), before);
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/journal")));
        QVERIFY2(s.setAsideFiles().join(u' ').contains(QStringLiteral("journal")), log.c_str());
        // The next start finds nothing to recover and installs as usual.
        QCOMPARE(s.recover(), Recovery::Nothing);
        std::ostringstream out;
        QCOMPARE(s.installer(out).install(s.package().toStdString()).result,
                 StagedInstall::Result::Installed);
        QCOMPARE(s.outsideFiles(), outsideBefore);
    }

    // A version 1 journal named the installation by its absolute path; a different one there is
    // never acted on: the journal's paths are taken within the folder it lies in.
    void otherDestinationIsIgnored()
    {
        Setup s;
        QVERIFY(s.make());
        QVERIFY(writeAll(s.outside + QStringLiteral("/lib/TQGUI.jar"), "other installation's file"));
        const QStringList outsideBefore = s.outsideFiles();
        QVERIFY(writeAll(s.work() + QStringLiteral("/journal"),
                         "tqcn-journal 1\ndestination\t" + s.outside.toUtf8() +
                             "\nput\tlib/TQGUI.jar\t0\t0\nindex\t0\n"));
        QCOMPARE(s.recover(), Recovery::RolledBack);
        QCOMPARE(s.outsideFiles(), outsideBefore);
    }

    // Journals damaged as a kill or a lost write leaves them, on top of a real interrupted commit:
    // a cut-off or zero-padded commit mark reads as "not committed" and the commit is undone; a
    // journal that cannot be read is set aside with the originals it had moved, never thrown on.
    void damagedJournal_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("expected");
        QTest::newRow("cut-off commit mark") << "append commi" << int(Recovery::RolledBack);
        QTest::newRow("trailing zero bytes") << "append zeros" << int(Recovery::RolledBack);
        QTest::newRow("committed, then zeros") << "commit zeros" << int(Recovery::Completed);
        QTest::newRow("empty") << "empty" << int(Recovery::SetAside);
        QTest::newRow("header only") << "header" << int(Recovery::SetAside);
        QTest::newRow("cut in the middle") << "half" << int(Recovery::SetAside);
        QTest::newRow("index not a number") << "index x" << int(Recovery::SetAside);
        QTest::newRow("index too large") << "index 99999999999999999999" << int(Recovery::SetAside);
        QTest::newRow("flag not a number") << "flag" << int(Recovery::SetAside);
        QTest::newRow("binary garbage") << "garbage" << int(Recovery::SetAside);
    }
    void damagedJournal()
    {
        QFETCH(QString, damage);
        QFETCH(int, expected);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree before = installationTree(s.install);
        QCOMPARE(s.installStoppedAt(damage == u"commit zeros" ? "index" : "commit mark"),
                 StagedInstall::Result::Abandoned);
        const QString journalPath = s.work() + QStringLiteral("/journal");
        QByteArray journal = readAll(journalPath);
        QVERIFY(journal.contains("index\t"));
        if (damage == u"append commi")
            journal += "commi";
        else if (damage == u"append zeros" || damage == u"commit zeros")
            journal += QByteArray(4096, '\0');
        else if (damage == u"empty")
            journal.clear();
        else if (damage == u"header")
            journal = "tqcn-journal 2\n";
        else if (damage == u"half")
            journal.truncate(journal.size() / 2);
        else if (damage.startsWith(u"index ")) {
            const qsizetype at = journal.lastIndexOf("\nindex\t") + 7;
            journal = journal.left(at) + damage.mid(6).toUtf8() + '\n';
        } else if (damage == u"flag")
            journal.replace("\t1\t", "\tyes\t");
        else if (damage == u"garbage")
            journal = QByteArray("\xff\xfe\x00\x01tqcn\t\t\n\n\t", 12);
        QVERIFY(writeAll(journalPath, journal));
        // The original before recovery, which must survive it in some form: set aside, or swapped
        // out to the staged path where the system swaps in one call.
        const QString keptAt = QFileInfo::exists(s.work() + QStringLiteral("/aside/lib/TQCore.jar"))
                                   ? QStringLiteral("aside/lib/TQCore.jar")
                                   : QStringLiteral("staging/lib/TQCore.jar");
        const QByteArray asideCore = readAll(s.work() + u'/' + keptAt);

        std::string log;
        QCOMPARE(int(s.recover(&log)), expected);
        QVERIFY(!QFileInfo::exists(journalPath));
        if (expected == int(Recovery::RolledBack))
            QCOMPARE(installationTree(s.install), before);
        if (expected == int(Recovery::Completed))
            QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core"));
        if (expected == int(Recovery::SetAside)) {
            const QStringList kept = s.setAsideFiles();
            QVERIFY2(kept.join(u' ').contains(QStringLiteral("journal")), log.c_str());
            if (!asideCore.isEmpty()) {
                QCOMPARE(asideCore, QByteArray("host core"));
                const QString keptCore = s.work() + QStringLiteral("/set-aside/") + kept.first() + keptAt;
                QCOMPARE(readAll(keptCore), asideCore);
            }
        }
        // Whatever it was, the next start goes on and an install works.
        QCOMPARE(s.recover(), Recovery::Nothing);
        std::ostringstream out;
        QCOMPARE(s.installer(out).install(s.package().toStdString()).result,
                 StagedInstall::Result::Installed);
    }

    // Backup indexes that name paths outside the installation: 还原原版 never touches them, puts
    // back what it can and keeps the rest in the store.
    void hostileIndex_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("dot dot, added") << "added\t@DIGEST@\t../victim/secret.txt";
        QTest::newRow("dot dot, kept") << "kept\t@DIGEST@\t../victim/secret.txt";
        QTest::newRow("absolute, added") << "added\t@DIGEST@\t@OUTSIDE@/secret.txt";
        QTest::newRow("link out, added") << "added\t@DIGEST@\tout/secret.txt";
        QTest::newRow("link out, kept") << "kept\t@DIGEST@\tout/secret.txt";
        QTest::newRow("link out, folder") << "folder\t\tout/empty";
    }
    void hostileIndex()
    {
        QFETCH(QString, entry);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree before = installationTree(s.install);
        std::ostringstream out;
        QCOMPARE(s.installer(out).install(s.package().toStdString()).result,
                 StagedInstall::Result::Installed);
        const QString index = s.work() + QStringLiteral("/backup/index");
        entry.replace(QStringLiteral("@OUTSIDE@"), s.outside);
        entry.replace(QStringLiteral("@DIGEST@"),
                      QString::fromStdString(tqcn_extract::contentDigest(
                          (s.outside + QStringLiteral("/secret.txt")).toStdString())));
        QVERIFY(writeAll(index, withRecord(readAll(index), entry.toUtf8())));
        // The store even holds an "original" for the link-out entries.
        QVERIFY(writeAll(s.work() + QStringLiteral("/backup/files/out/secret.txt"), "fake original"));
        const QStringList outsideBefore = s.outsideFiles();

        std::ostringstream log;
        const StagedInstall::Outcome outcome = s.installer(log).restore();
        QCOMPARE(outcome.result, StagedInstall::Result::Installed);
        QCOMPARE(s.outsideFiles(), outsideBefore);
        QCOMPARE(readAll(s.outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("host core"));
        InstallationTree now = installationTree(s.install);
        for (auto it = now.begin(); it != now.end();)
            it = it.key().startsWith(QStringLiteral("out/")) ? now.erase(it) : std::next(it);
        InstallationTree expected = before;
        for (auto it = expected.begin(); it != expected.end();)
            it = it.key().startsWith(QStringLiteral("out/")) ? expected.erase(it) : std::next(it);
        QCOMPARE(now, expected);
    }

    // An original missing from the store: the installed file stays, the rest is restored, and the
    // store keeps the entry instead of being deleted with it.
    void missingOriginalIsKept()
    {
        Setup s;
        QVERIFY(s.make());
        std::ostringstream out;
        QCOMPARE(s.installer(out).install(s.package().toStdString()).result,
                 StagedInstall::Result::Installed);
        QVERIFY(QFile::remove(s.work() + QStringLiteral("/backup/files/lib/TQCore.jar")));

        std::ostringstream log;
        const StagedInstall::Outcome outcome = s.installer(log).restore();
        QCOMPARE(outcome.result, StagedInstall::Result::Installed);
        QCOMPARE(outcome.counts.kept, std::vector<std::string>{"lib/TQCore.jar"});
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQUtils.jar"))), QByteArray("host utils"));
        QVERIFY(!QFileInfo::exists(s.file(QStringLiteral("lang/zh.txt"))));
        const QByteArray index = readAll(s.work() + QStringLiteral("/backup/index"));
        QVERIFY2(index.contains("\tlib/TQCore.jar\n"), index.constData());
        QVERIFY(!index.contains("TQUtils"));
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/backup/files/lib/TQUtils.jar")));
        // A second restore still has it to report, and changes nothing.
        std::ostringstream again;
        const StagedInstall::Outcome second = s.installer(again).restore();
        QCOMPARE(second.counts.kept, std::vector<std::string>{"lib/TQCore.jar"});
        QCOMPARE(second.counts.putBack, std::size_t{0});
    }

    // Killed in the middle of its moves, then the whole game folder copied or moved elsewhere: the
    // recovery at the new place restores the new place, and leaves the old one (if any) alone.
    void copiedOrMovedInstallationRecoversInPlace_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("copied") << false;
        QTest::newRow("moved") << true;
    }
    void copiedOrMovedInstallationRecoversInPlace()
    {
        QFETCH(bool, moved);
        Setup s;
        QVERIFY(s.make());
        QVERIFY(removeFolderLink(s.file(QStringLiteral("out"))));
        const InstallationTree before = installationTree(s.install);
        QCOMPARE(s.installStoppedAt("aside lib/TQUtils.jar"), StagedInstall::Result::Abandoned);
        const InstallationTree mixed = installationTree(s.install);
        QVERIFY(mixed != before);

        const QString elsewhere = s.dir.path() + QStringLiteral("/other place/游戏");
        QVERIFY(QDir().mkpath(QFileInfo(elsewhere).absolutePath()));
        if (moved) {
            QVERIFY(QDir().rename(s.install, elsewhere));
        } else {
            // Paths as UTF-8 whatever the system's code page (the folder's name is Chinese).
            const auto path = [](const QString& text) {
                const QByteArray utf8 = text.toUtf8();
                return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
            };
            std::error_code ec;
            std::filesystem::copy(path(s.install), path(elsewhere), std::filesystem::copy_options::recursive,
                                  ec);
            QVERIFY(!ec);
        }
        std::ostringstream log;
        StagedInstall there(elsewhere.toStdString(), (elsewhere + QStringLiteral("/tqcn")).toStdString(),
                            log);
        QCOMPARE(there.recover(), Recovery::RolledBack);
        QCOMPARE(installationTree(elsewhere), before);
        QVERIFY(!QFileInfo::exists(elsewhere + QStringLiteral("/tqcn/journal")));
        if (!moved) {
            QCOMPARE(installationTree(s.install), mixed); // not this recovery's business
            QCOMPARE(s.recover(), Recovery::RolledBack);
            QCOMPARE(installationTree(s.install), before);
        }
    }

    // One writer per installation: while a lock is held, every other run (in this process or the
    // real extractor) changes nothing and says so; a holder that dies leaves no lock behind.
    void oneWriterAtATime()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree before = installationTree(s.install);
        std::ostringstream holderLog;
        std::optional<StagedInstall> holder;
        holder.emplace(s.install.toStdString(), s.work().toStdString(), holderLog);
        QVERIFY(holder->lock());

        std::ostringstream log;
        StagedInstall other = s.installer(log);
        QCOMPARE(other.install(s.package().toStdString()).result, StagedInstall::Result::Busy);
        QCOMPARE(other.restore().result, StagedInstall::Result::Busy);
        QCOMPARE(other.recover(), Recovery::Busy);
        QCOMPARE(installationTree(s.install), before);
        QVERIFY(log.str().find("另一个更新程序正在使用") != std::string::npos);

        QProcess extractor;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TQCN_WORK_FOLDER"), s.work() + u'/');
        extractor.setProcessEnvironment(environment);
        const QStringList arguments{QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"),
                                    s.package(), s.install + u'/'};
        extractor.start(QStringLiteral(TQCN_EXTRACT_PATH), arguments);
        QVERIFY(extractor.waitForFinished(30000));
        QCOMPARE(extractor.exitCode(), 1);
        QVERIFY(extractor.readAllStandardError().contains("tqcn-extract-result: busy"));
        QCOMPARE(installationTree(s.install), before);

        // The holder killed: the system drops its lock.
        QProcess killed;
        killed.setProcessEnvironment(environment);
        holder.reset();
        ZipMaker big;
        big.addFile(QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(60'000'000, 7));
        const QString bigPackage = s.dir.path() + QStringLiteral("/big.zip");
        QVERIFY(big.write(bigPackage));
        killed.start(
            QStringLiteral(TQCN_EXTRACT_PATH),
            {QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), bigPackage, s.install + u'/'});
        QVERIFY(killed.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(s.work() + QStringLiteral("/staging")), 20000);
        std::ostringstream whileRunning;
        QCOMPARE(s.installer(whileRunning).recover(), Recovery::Busy);
        killed.kill();
        QVERIFY(killed.waitForFinished(10000));
        QCOMPARE(s.recover(), Recovery::Nothing);
        std::ostringstream after;
        QCOMPARE(s.installer(after).install(s.package().toStdString()).result,
                 StagedInstall::Result::Installed);
    }
};

TQCN_TEST_GUILESS_MAIN(TestBookkeeping)
#include "tst_bookkeeping.moc"
