// What an install or a restore no longer needs goes into the working folder's trash in one rename
// per item, to be freed later: the right things land there, the installation is right, an emptier
// running at the same time breaks nothing. Also the commit's other ways (a target that went or came
// between the plan and its move) and journals written before the commit swapped files.
#include "extract/tool/ContentDigest.h"
#include "extract/tool/StagedInstall.h"
#include "extract/tool/Trash.h"
#include "tests/support/FileTree.h"
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <sstream>
#include <thread>

using tqcn_extract::StagedInstall;
using Recovery = tqcn_extract::Transaction::Recovery;

namespace {

const QMap<QString, QByteArray> kHost = {
    {QStringLiteral("terraquill.exe"), "launcher"},
    {QStringLiteral("lib/TQCore.jar"), "host core"},
    {QStringLiteral("lib/TQUtils.jar"), "host utils"},
};

QMap<QString, QByteArray> localization(const QByteArray& edition)
{
    return {
        {QStringLiteral("lib/TQCore.jar"), "cn core " + edition},
        {QStringLiteral("lib/TQUtils.jar"), "cn utils " + edition},
        {QStringLiteral("lang/zh_CN/menu.properties"), "menu=" + edition},
    };
}

struct Setup
{
    QTemporaryDir dir;
    QString install() const { return dir.path() + QStringLiteral("/install"); }
    QString work() const { return install() + QStringLiteral("/tqcn"); }
    QString trash() const { return work() + QStringLiteral("/trash"); }
    QString file(const QString& relative) const { return install() + u'/' + relative; }

    bool make() const
    {
        bool ok = dir.isValid() && QDir().mkpath(work());
        for (auto it = kHost.begin(); it != kHost.end(); ++it)
            ok = ok && writeAll(file(it.key()), it.value());
        return ok;
    }

    QString package(const QByteArray& edition) const
    {
        const QString path = dir.path() + QStringLiteral("/") + QString::fromLatin1(edition) + ".zip";
        if (QFileInfo::exists(path))
            return path;
        ZipMaker zip;
        const QMap<QString, QByteArray> members = localization(edition);
        for (auto it = members.begin(); it != members.end(); ++it)
            zip.addFile(it.key(), it.value());
        return zip.write(path) ? path : QString();
    }

    StagedInstall::Result install(const QByteArray& edition,
                                  const tqcn_extract::StepObserver& observer = {}) const
    {
        std::ostringstream log;
        StagedInstall installer(install().toStdString(), work().toStdString(), log);
        installer.setObserver(observer);
        return installer.install(package(edition).toStdString()).result;
    }

    StagedInstall::Result restore() const
    {
        std::ostringstream log;
        StagedInstall installer(install().toStdString(), work().toStdString(), log);
        return installer.restore().result;
    }

    Recovery recover() const
    {
        std::ostringstream log;
        StagedInstall installer(install().toStdString(), work().toStdString(), log);
        return installer.recover();
    }

    // The content of every file in the trash, by its path below the run's own folder there.
    QMap<QString, QByteArray> trashed() const
    {
        QMap<QString, QByteArray> files;
        for (const QString& entry : filesBelow(trash())) {
            if (!entry.endsWith(u'/'))
                files.insert(entry.section(u'/', 1), readAll(trash() + u'/' + entry));
        }
        return files;
    }

    bool leftovers() const
    {
        return QFileInfo::exists(work() + QStringLiteral("/staging")) ||
               QFileInfo::exists(work() + QStringLiteral("/aside")) ||
               QFileInfo::exists(work() + QStringLiteral("/journal"));
    }
};

// Keeps emptying a trash on a thread of its own until it is destroyed, as the updater's worker does.
class Emptier
{
public:
    explicit Emptier(const QString& work)
        : m_thread([this, work = work.toStdString()] {
              while (!m_stop) {
                  tqcn_extract::emptyTrash(work);
                  ++m_rounds;
              }
          })
    {}
    ~Emptier()
    {
        m_stop = true;
        m_thread.join();
    }
    Emptier(const Emptier&) = delete;
    Emptier& operator=(const Emptier&) = delete;
    int rounds() const { return m_rounds; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};

} // namespace

class TestTrash : public QObject
{
    Q_OBJECT
private slots:
    // A second install leaves our first edition's files in the trash (they are no originals); a
    // restore leaves there every localized file it took out of the installation, the store with
    // it; emptying the trash leaves the trash folder empty and the installation as it was.
    void whatGoesLandsInTheTrash()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install());
        QCOMPARE(s.install("A"), StagedInstall::Result::Installed);
        QVERIFY(s.trashed().isEmpty()); // the originals became the store, nothing else went
        QCOMPARE(s.install("B"), StagedInstall::Result::Installed);
        QVERIFY(!s.leftovers());
        // Swapped out to the staged path where the system swaps in one call, set aside elsewhere.
        QMap<QString, QByteArray> trashed = s.trashed();
        const auto replaced = [&](const QString& path) {
            return trashed.value(QStringLiteral("staging/") + path,
                                 trashed.value(QStringLiteral("aside/") + path));
        };
        QCOMPARE(replaced(QStringLiteral("lib/TQCore.jar")), QByteArray("cn core A"));
        QCOMPARE(replaced(QStringLiteral("lang/zh_CN/menu.properties")), QByteArray("menu=A"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQCore.jar")), QByteArray("host core"));

        tqcn_extract::emptyTrash(s.work().toStdString());
        QVERIFY(s.trashed().isEmpty());
        QCOMPARE(s.restore(), StagedInstall::Result::Installed);
        QCOMPARE(installationTree(s.install()), original);
        QVERIFY(!s.leftovers());
        trashed = s.trashed();
        QCOMPARE(trashed.value(QStringLiteral("aside/lib/TQCore.jar")), QByteArray("cn core B"));
        QCOMPARE(trashed.value(QStringLiteral("aside/lib/TQUtils.jar")), QByteArray("cn utils B"));
        QCOMPARE(trashed.value(QStringLiteral("aside/lang/zh_CN/menu.properties")), QByteArray("menu=B"));
        // The store went whole, its index first (a store without one is only leftovers).
        QVERIFY(trashed.contains(QStringLiteral("backup/files/lib/TQCore.jar")));
        QVERIFY(!trashed.contains(QStringLiteral("backup/index")));
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/backup")));

        tqcn_extract::emptyTrash(s.work().toStdString());
        QVERIFY(QFileInfo(s.trash()).isDir());
        QVERIFY(filesBelow(s.trash()).isEmpty());
        QCOMPARE(installationTree(s.install()), original);
    }

    // Leftovers of a run killed while staging are moved into the trash by the next run's recovery,
    // not deleted file by file.
    void leftoverStagingGoesToTheTrash()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install());
        QCOMPARE(s.install("A", [](const std::string& step) { return step != "plan"; }),
                 StagedInstall::Result::Abandoned);
        QVERIFY(QFileInfo::exists(s.work() + QStringLiteral("/staging/lib/TQCore.jar")));
        QCOMPARE(s.recover(), Recovery::Nothing);
        QVERIFY(!s.leftovers());
        QCOMPARE(s.trashed().value(QStringLiteral("staging/lib/TQCore.jar")), QByteArray("cn core A"));
        QCOMPARE(installationTree(s.install()), original);
    }

    // Installs and restores, over and over, while an emptier keeps clearing the trash: every run
    // succeeds and leaves the right installation.
    void concurrentEmptierBreaksNoRun()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install());
        const Emptier emptier(s.work());
        for (int round = 0; round < 6; ++round) {
            QCOMPARE(s.install(round % 2 ? "B" : "A"), StagedInstall::Result::Installed);
            QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))),
                     QByteArray("cn core ") + (round % 2 ? "B" : "A"));
            if (round % 3 == 2) {
                QCOMPARE(s.restore(), StagedInstall::Result::Installed);
                QCOMPARE(installationTree(s.install()), original);
            }
            QVERIFY(!s.leftovers());
        }
        QVERIFY(emptier.rounds() > 0);
    }

    // Many moves into the trash while an emptier takes away whatever it finds there, fresh folders
    // of the movers included: every move succeeds, and nothing is left where it was.
    void takeSurvivesAnEmptier()
    {
        QTemporaryDir dir;
        const QString work = dir.path();
        const tqcn_extract::Trash trash((work + QStringLiteral("/trash")).toStdString());
        const Emptier emptier(work);
        for (int i = 0; i < 300; ++i) {
            const QString item = work + QStringLiteral("/item%1").arg(i);
            QVERIFY(i % 2 ? writeAll(item, "x") : writeAll(item + QStringLiteral("/inner/f"), "y"));
            const tqcn_extract::fs::Error error = trash.take(item.toStdString());
            QVERIFY2(!error, error.text.c_str());
            QVERIFY(!QFileInfo::exists(item));
        }
        QVERIFY(trash.take((work + QStringLiteral("/missing")).toStdString()).kind ==
                tqcn_extract::fs::ErrorKind::None);
    }

    // `tqcn-extract empty-trash` by hand, with a link standing for the trash or the working folder,
    // or lying in the trash: what a link leads to is not the trash's and stays, and a refusal says
    // why.
    void emptyTrashByHandLeavesWhatLinksLeadTo_data()
    {
        QTest::addColumn<QString>("link"); // below the test's folder, leading to a folder outside
        QTest::addColumn<bool>("refused");
        QTest::newRow("trash is a link") << "install/tqcn/trash" << true;
        QTest::newRow("working folder is a link") << "install/tqcn" << true;
        QTest::newRow("link in the trash") << "install/tqcn/trash/run/out" << false;
    }
    void emptyTrashByHandLeavesWhatLinksLeadTo()
    {
        QFETCH(QString, link);
        QFETCH(bool, refused);
        const QTemporaryDir dir;
        const QString outside = dir.path() + QStringLiteral("/outside");
        const QString work = dir.path() + QStringLiteral("/install/tqcn");
        const QString own = work + QStringLiteral("/trash/run/own.txt");
        const QString linkPath = dir.path() + u'/' + link;
        QVERIFY(writeAll(outside + QStringLiteral("/f.txt"), "outside"));
        QVERIFY(writeAll(outside + QStringLiteral("/trash/sub/g.txt"), "outside trash"));
        const bool ownInTrash = !own.startsWith(linkPath + u'/');
        QVERIFY(!ownInTrash || writeAll(own, "ours"));
        QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
        QVERIFY(makeFolderLink(outside, linkPath));
        const InstallationTree before = installationTree(outside);

        QProcess extractor;
        extractor.start(QStringLiteral(TQCN_EXTRACT_PATH), {QStringLiteral("empty-trash"), work});
        QVERIFY(extractor.waitForFinished(60'000));
        const QString errors = QString::fromUtf8(extractor.readAllStandardError());
        QCOMPARE(extractor.exitCode() != 0, refused);
        QCOMPARE(errors.contains(QStringLiteral("链接")), refused);
        QCOMPARE(installationTree(outside), before);
        if (refused)
            return;
        QVERIFY(!QFileInfo::exists(own));
        // Wine cannot remove a link of the host that leads to a folder (the link stays, unfollowed).
        if (!runningUnderWine())
            QVERIFY(filesBelow(work + QStringLiteral("/trash")).isEmpty());
    }

#ifdef Q_OS_LINUX

    // Where the system swaps in one call, nothing is set aside: the original waits at the staged
    // path until the commit mark, and an undo swaps it back.
    void commitSwapsInOneCall()
    {
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install());
        QCOMPARE(s.install("A", [](const std::string& step) { return step != "commit mark"; }),
                 StagedInstall::Result::Abandoned);
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/aside")));
        QCOMPARE(readAll(s.work() + QStringLiteral("/staging/lib/TQCore.jar")), QByteArray("host core"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core A"));
        QVERIFY(readAll(s.work() + QStringLiteral("/journal")).startsWith("tqcn-journal 3\n"));
        QCOMPARE(s.recover(), Recovery::RolledBack);
        QCOMPARE(installationTree(s.install()), original);
        QVERIFY(!s.leftovers());
    }
#endif

    // The installation changed between the plan and a move: a file that went is simply added, a
    // file that came is set aside the plain way (into the trash: it was no original we knew of), a
    // folder that came stops the commit and everything is undone.
    void commitTakesThePlainWayWhenTheTargetChanged_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("installed");
        QTest::newRow("planned file went") << "lib/TQUtils.jar"
                                           << "remove" << true;
        QTest::newRow("file came") << "lang/zh_CN/menu.properties"
                                   << "file" << true;
        QTest::newRow("folder came") << "lang/zh_CN/menu.properties"
                                     << "folder" << false;
    }
    void commitTakesThePlainWayWhenTheTargetChanged()
    {
        QFETCH(QString, path);
        QFETCH(QString, change);
        QFETCH(bool, installed);
        Setup s;
        QVERIFY(s.make());
        const std::string atPut = "put " + path.toStdString();
        const auto observer = [&](const std::string& step) {
            if (step != atPut)
                return true;
            if (change == u"remove")
                QFile::remove(s.file(path));
            else if (change == u"file")
                writeAll(s.file(path), "came meanwhile");
            else
                QDir().mkpath(s.file(path) + QStringLiteral("/inner"));
            return true;
        };
        const InstallationTree before = installationTree(s.install());
        QCOMPARE(s.install("A", observer) == StagedInstall::Result::Installed, installed);
        QVERIFY(!s.leftovers());
        if (!installed) {
            InstallationTree expected = before;
            expected.insert(QStringLiteral("lang/"), "<folder>");
            expected.insert(QStringLiteral("lang/zh_CN/"), "<folder>");
            expected.insert(path + u'/', "<folder>");
            expected.insert(path + QStringLiteral("/inner/"), "<folder>");
            QCOMPARE(installationTree(s.install()), expected);
            return;
        }
        QCOMPARE(installationTree(s.install()).value(path), localization("A").value(path));
        if (change == u"file")
            QCOMPARE(s.trashed().value(QStringLiteral("aside/") + path), QByteArray("came meanwhile"));
    }

    // Journals that the extractor wrote before the commit swapped files (format 2: every original
    // set aside, no identities): an interrupted commit is undone, a committed one filed.
    void formerJournalStillRecovers_data()
    {
        QTest::addColumn<bool>("committed");
        QTest::newRow("interrupted") << false;
        QTest::newRow("committed") << true;
    }
    void formerJournalStillRecovers()
    {
        QFETCH(bool, committed);
        Setup s;
        QVERIFY(s.make());
        const InstallationTree original = installationTree(s.install());
        // The state such a run left: the core library set aside and replaced, the language file
        // added, the utilities not yet moved (still staged).
        QVERIFY(QDir().mkpath(s.work() + QStringLiteral("/aside/lib")));
        QVERIFY(QDir().rename(s.file(QStringLiteral("lib/TQCore.jar")),
                              s.work() + QStringLiteral("/aside/lib/TQCore.jar")));
        QVERIFY(writeAll(s.file(QStringLiteral("lib/TQCore.jar")), "cn core A"));
        QVERIFY(writeAll(s.file(QStringLiteral("lang/zh.txt")), "cn"));
        QVERIFY(writeAll(s.work() + QStringLiteral("/staging/lib/TQUtils.jar"), "cn utils A"));
        const QByteArray core = QByteArray::fromStdString(
            tqcn_extract::contentDigest(s.file(QStringLiteral("lib/TQCore.jar")).toStdString()));
        QVERIFY(writeAll(s.work() + QStringLiteral("/backup-index.new"),
                         "tqcn-backup 1\nkept\t" + core + "\tlib/TQCore.jar\nadded\t-\tlang/zh.txt\n"));
        QByteArray journal =
            "tqcn-journal 2\nfolder\tlang\nput\tlib/TQCore.jar\t1\t1\nput\tlang/zh.txt\t0\t0\n"
            "put\tlib/TQUtils.jar\t1\t1\nindex\t1\n";
        if (committed) {
            // A committed journal had every move done.
            QVERIFY(QDir().rename(s.file(QStringLiteral("lib/TQUtils.jar")),
                                  s.work() + QStringLiteral("/aside/lib/TQUtils.jar")));
            QVERIFY(QDir().rename(s.work() + QStringLiteral("/staging/lib/TQUtils.jar"),
                                  s.file(QStringLiteral("lib/TQUtils.jar"))));
            journal += "committed\n";
        }
        QVERIFY(writeAll(s.work() + QStringLiteral("/journal"), journal));

        QCOMPARE(s.recover(), committed ? Recovery::Completed : Recovery::RolledBack);
        QVERIFY(!s.leftovers());
        if (!committed) {
            QCOMPARE(installationTree(s.install()), original);
            return;
        }
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core A"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQCore.jar")), QByteArray("host core"));
        QCOMPARE(readAll(s.work() + QStringLiteral("/backup/files/lib/TQUtils.jar")),
                 QByteArray("host utils"));
    }
};

TQCN_TEST_GUILESS_MAIN(TestTrash)
#include "tst_trash.moc"
