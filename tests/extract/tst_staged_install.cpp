// The all-or-nothing installation with real archives, real files and the real extractor program:
// what is left after a damaged package, a failed commit, a killed run, and the way back to the
// originals through the backup store.
#include "extract/tool/StagedInstall.h"
#include "tests/support/FileTree.h"
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <sstream>

using tqcn_extract::StagedInstall;

namespace {

using Tree = InstallationTree;

// An installation with the host's files and the working folder; packages built beside it.
struct Setup
{
    QTemporaryDir dir;
    QString install() const { return dir.path() + QStringLiteral("/install"); }
    QString work() const { return install() + QStringLiteral("/tqcn"); }
    QString file(const QString& relative) const { return install() + u'/' + relative; }

    bool make(const QMap<QString, QByteArray>& files) const
    {
        if (!dir.isValid() || !QDir().mkpath(work()))
            return false;
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (!writeAll(file(it.key()), it.value()))
                return false;
        }
        return true;
    }

    QString package(const QString& name, const QMap<QString, QByteArray>& members,
                    ZipMaker::Compression compression = ZipMaker::Compression::Deflate) const
    {
        ZipMaker zip(compression);
        for (auto it = members.begin(); it != members.end(); ++it)
            zip.addFile(it.key(), it.value());
        const QString path = dir.path() + u'/' + name;
        return zip.write(path) ? path : QString();
    }

    StagedInstall::Outcome run(const QString& archive, std::string* log = nullptr,
                               const tqcn_extract::StepObserver& observer = {}) const
    {
        std::ostringstream out;
        StagedInstall installer(install().toStdString(), work().toStdString(), out);
        installer.setObserver(observer);
        const StagedInstall::Outcome outcome = installer.install(archive.toStdString());
        if (log)
            *log = out.str();
        return outcome;
    }

    StagedInstall::Outcome restore() const
    {
        std::ostringstream out;
        StagedInstall installer(install().toStdString(), work().toStdString(), out);
        return installer.restore();
    }

    // The real extractor, started as the updater starts it for a whole package.
    int extractor(const QString& archive, QString* errors) const
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TQCN_WORK_FOLDER"), work() + u'/');
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TQCN_EXTRACT_PATH), {QStringLiteral("x"), QStringLiteral("-r"),
                                                          QStringLiteral("-o+"), archive, install() + u'/'});
        if (!process.waitForFinished(60000))
            return -1;
        *errors = QString::fromUtf8(process.readAllStandardError());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    bool leftovers() const
    {
        return QFileInfo::exists(work() + QStringLiteral("/staging")) ||
               QFileInfo::exists(work() + QStringLiteral("/aside")) ||
               QFileInfo::exists(work() + QStringLiteral("/journal"));
    }
};

const QMap<QString, QByteArray> kHost = {
    {QStringLiteral("terraquill.exe"), "launcher"},
    {QStringLiteral("lib/TQCore.jar"), "host core 1"},
    {QStringLiteral("lib/TQGUI.jar"), "host gui 1"},
    {QStringLiteral("lib/TQUtils.jar"), "host utils 1"},
};

QMap<QString, QByteArray> localization(const QByteArray& edition)
{
    return {
        {QStringLiteral("lib/TQCore.jar"), "cn core " + edition},
        {QStringLiteral("lib/TQGUI.jar"), "cn gui " + edition + ZipMaker::textLikeBytes(20000, 3)},
        {QStringLiteral("lib/TQUtils.jar"), "cn utils " + edition},
        {QStringLiteral("lang/zh_CN/menu.properties"), "menu=" + edition},
    };
}

} // namespace

class TestStagedInstall : public QObject
{
    Q_OBJECT
private slots:
    // A member in the middle whose data is damaged: nothing of the package reaches the
    // installation, not even the members before it, and nothing is left in the working folder.
    void damagedMemberChangesNothing()
    {
        Setup s;
        QVERIFY(s.make(kHost));
        QMap<QString, QByteArray> members = localization("A");
        const QByteArray middle = "middle member " + QByteArray(4000, 'm');
        members.insert(QStringLiteral("lib/TQGUI.jar"), middle);
        const QString archive =
            s.package(QStringLiteral("damaged.zip"), members, ZipMaker::Compression::Store);
        QVERIFY(!archive.isEmpty());
        QByteArray bytes = readAll(archive);
        const qsizetype at = bytes.indexOf(middle);
        QVERIFY(at > 0);
        bytes[at + 2000] = 'X'; // the stored CRC no longer matches
        QVERIFY(writeAll(archive, bytes));
        const Tree before = installationTree(s.install());

        QString errors;
        QCOMPARE(s.extractor(archive, &errors), 1);
        QVERIFY2(errors.contains(QStringLiteral("tqcn-extract-result: damaged")), qPrintable(errors));
        QCOMPARE(installationTree(s.install()), before);
        QVERIFY(!s.leftovers());
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/backup")));
    }

    // A target that cannot be replaced during the commit (a folder stands where the package has a
    // file, late in the order): every file already moved is put back.
    void failedCommitRollsBack()
    {
        Setup s;
        QMap<QString, QByteArray> host = kHost;
        host.insert(QStringLiteral("zz/blocked/inside.txt"), "player's notes");
        QVERIFY(s.make(host));
        QMap<QString, QByteArray> members = localization("A");
        members.insert(QStringLiteral("zz/blocked"), "a file where a folder is");
        const QString archive = s.package(QStringLiteral("blocked.zip"), members);
        const Tree before = installationTree(s.install());

        QString errors;
        QCOMPARE(s.extractor(archive, &errors), 1);
        QVERIFY2(errors.contains(QStringLiteral("zz/blocked")) && errors.contains(QStringLiteral("撤销完成")),
                 qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("tqcn-extract-result: failed")), qPrintable(errors));
        QCOMPARE(installationTree(s.install()), before);
        QVERIFY(!s.leftovers());
    }

    // A file another program holds open while the package is committed. Windows refuses to move a
    // file opened without delete sharing (as TerraQuill holds its jars): the whole commit is undone
    // and reported as in use. Elsewhere the holder keeps reading what it opened, and the package is
    // installed around it.
    void fileHeldOpenDuringCommit()
    {
        Setup s;
        QVERIFY(s.make(kHost));
        const QString archive = s.package(QStringLiteral("held.zip"), localization("A"));
        const Tree before = installationTree(s.install());
        QFile holder(s.file(QStringLiteral("lib/TQGUI.jar")));
        QVERIFY(holder.open(QIODevice::ReadOnly));

        QString errors;
        const int exitCode = s.extractor(archive, &errors);
#ifdef Q_OS_WIN
        QCOMPARE(exitCode, 1);
        QVERIFY2(errors.contains(QStringLiteral("tqcn-extract-result: in-use")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("lib/TQGUI.jar")), qPrintable(errors));
        holder.close();
        QCOMPARE(installationTree(s.install()), before);
#else
        QCOMPARE(exitCode, 0);
        QCOMPARE(holder.readAll(), QByteArray("host gui 1"));
        holder.close();
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQGUI.jar"))).left(8), QByteArray("cn gui A"));
#endif
        QVERIFY(!s.leftovers());
    }

    // Install, install again (another edition), restore: the host's originals come back exactly
    // and the added files and folders go; the second install never filed the first one's files as
    // originals. Replaced files keep their permission bits.
    void restoreBringsBackTheOriginals()
    {
        Setup s;
        QVERIFY(s.make(kHost));
        QVERIFY(QFile::setPermissions(s.file(QStringLiteral("lib/TQUtils.jar")), QFileDevice::ReadOwner |
                                                                                     QFileDevice::WriteOwner |
                                                                                     QFileDevice::ExeOwner));
        const Tree original = installationTree(s.install());

        QCOMPARE(s.run(s.package(QStringLiteral("a.zip"), localization("A"))).result,
                 StagedInstall::Result::Installed);
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core A"));
#ifndef Q_OS_WIN // permission bits; Windows files have only a read-only attribute
        QCOMPARE(QFile::permissions(s.file(QStringLiteral("lib/TQUtils.jar"))),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                     QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
#endif
        QCOMPARE(s.run(s.package(QStringLiteral("b.zip"), localization("B"))).result,
                 StagedInstall::Result::Installed);
        QCOMPARE(readAll(s.file(QStringLiteral("lang/zh_CN/menu.properties"))), QByteArray("menu=B"));
        QVERIFY(!s.leftovers());

        std::ostringstream out;
        StagedInstall counter(s.install().toStdString(), s.work().toStdString(), out);
        const auto counts = counter.restoreCounts();
        QCOMPARE(counts.putBack, std::size_t{3});
        QCOMPARE(counts.removed, std::size_t{1});
        QCOMPARE(counts.leftAlone, std::size_t{0});

        const StagedInstall::Outcome restored = s.restore();
        QCOMPARE(restored.result, StagedInstall::Result::Installed);
        QCOMPARE(installationTree(s.install()), original);
#ifndef Q_OS_WIN
        QCOMPARE(QFile::permissions(s.file(QStringLiteral("lib/TQUtils.jar"))) & QFileDevice::ExeOwner,
                 QFileDevice::ExeOwner);
#endif
        QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/backup")));
        QVERIFY(!s.leftovers());
    }

    // TerraQuill updated a file after our install: a second install files the host's new file as
    // the original, and a restore leaves a file the host replaced after our install alone.
    void hostUpdatesAreKept()
    {
        Setup s;
        QVERIFY(s.make(kHost));
        QCOMPARE(s.run(s.package(QStringLiteral("a.zip"), localization("A"))).result,
                 StagedInstall::Result::Installed);
        // The host updates two files: one before our next install, one after it.
        QVERIFY(writeAll(s.file(QStringLiteral("lib/TQGUI.jar")), "host gui 2"));
        QCOMPARE(s.run(s.package(QStringLiteral("b.zip"), localization("B"))).result,
                 StagedInstall::Result::Installed);
        QVERIFY(writeAll(s.file(QStringLiteral("lib/TQUtils.jar")), "host utils 2"));

        const StagedInstall::Outcome restored = s.restore();
        QCOMPARE(restored.result, StagedInstall::Result::Installed);
        QCOMPARE(restored.counts.putBack, std::size_t{2});
        QCOMPARE(restored.counts.leftAlone, std::size_t{1});
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("host core 1"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQGUI.jar"))), QByteArray("host gui 2"));
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQUtils.jar"))), QByteArray("host utils 2"));
        QVERIFY(!QFileInfo::exists(s.file(QStringLiteral("lang"))));
    }

    void restoreWithoutAStoreChangesNothing()
    {
        Setup s;
        QVERIFY(s.make(kHost));
        const Tree before = installationTree(s.install());
        std::ostringstream out;
        StagedInstall installer(s.install().toStdString(), s.work().toStdString(), out);
        const auto counts = installer.restoreCounts();
        QCOMPARE(counts.putBack + counts.removed + counts.leftAlone, std::size_t{0});
        QCOMPARE(installer.restore().result, StagedInstall::Result::Failed);
        QCOMPARE(installationTree(s.install()), before);
    }

    // A run stopped dead at a step (as a kill would leave it), then recovered as the updater does at
    // its next start: the installation is wholly the old one, or wholly the new one after the
    // commit mark; the store is consistent either way.
    void recoveryAfterAKill_data()
    {
        QTest::addColumn<QString>("stopAt");
        QTest::addColumn<bool>("newTree");
        QTest::newRow("before the journal") << "journal" << false;
        QTest::newRow("after the first move aside") << "put lib/TQCore.jar" << false;
        QTest::newRow("in the middle of the moves") << "aside lib/TQUtils.jar" << false;
        QTest::newRow("before the commit mark") << "commit mark" << false;
        QTest::newRow("while filing the originals") << "file lib/TQGUI.jar" << true;
        QTest::newRow("before the index") << "index" << true;
    }
    void recoveryAfterAKill()
    {
        QFETCH(QString, stopAt);
        QFETCH(bool, newTree);
        Setup s;
        QVERIFY(s.make(kHost));
        const Tree before = installationTree(s.install());
        const QString archive = s.package(QStringLiteral("a.zip"), localization("A"));
        const std::string stop = stopAt.toStdString();
        QCOMPARE(s.run(archive, nullptr, [&](const std::string& step) { return step != stop; }).result,
                 StagedInstall::Result::Abandoned);
        QVERIFY(s.leftovers()); // stopped with work left, as a kill leaves it

        std::ostringstream out;
        StagedInstall recovery(s.install().toStdString(), s.work().toStdString(), out);
        const auto settled = recovery.recover();
        QVERIFY(settled != tqcn_extract::Transaction::Recovery::Failed);
        QVERIFY(!s.leftovers());
        if (!newTree) {
            QCOMPARE(installationTree(s.install()), before);
            QVERIFY(!QFileInfo::exists(s.work() + QStringLiteral("/backup/index")));
            return;
        }
        QCOMPARE(readAll(s.file(QStringLiteral("lib/TQCore.jar"))), QByteArray("cn core A"));
        QCOMPARE(s.restore().result, StagedInstall::Result::Installed);
        QCOMPARE(installationTree(s.install()), before);
    }

    // The player's lib is a link to another file system: moves there are copies, and the install
    // and its restore still work wholly.
    void linkToAnotherDisk()
    {
        // Under Wine, /dev/shm is the host's, seen through the drive of the working folder.
        QTemporaryDir other(QStringLiteral("/dev/shm/tqcn-test-XXXXXX"));
        if (!other.isValid())
            QSKIP("no second file system at /dev/shm");
        Setup s;
        QMap<QString, QByteArray> host = kHost;
        host.remove(QStringLiteral("lib/TQCore.jar"));
        host.remove(QStringLiteral("lib/TQGUI.jar"));
        host.remove(QStringLiteral("lib/TQUtils.jar"));
        QVERIFY(s.make(host));
        QVERIFY(writeAll(other.path() + QStringLiteral("/TQCore.jar"), "host core 1"));
        QVERIFY(makeFolderLink(other.path(), s.file(QStringLiteral("lib"))));
        const QStringList otherBefore = filesBelow(other.path());

        QCOMPARE(s.run(s.package(QStringLiteral("a.zip"), localization("A"))).result,
                 StagedInstall::Result::Installed);
        QVERIFY(linkLeadsTo(s.file(QStringLiteral("lib")), other.path()));
        QCOMPARE(readAll(other.path() + QStringLiteral("/TQCore.jar")), QByteArray("cn core A"));
        QVERIFY(!filesBelow(other.path()).join(u' ').contains(QStringLiteral(".tqcn-part")));

        QCOMPARE(s.restore().result, StagedInstall::Result::Installed);
        QVERIFY(linkLeadsTo(s.file(QStringLiteral("lib")), other.path()));
        QCOMPARE(filesBelow(other.path()), otherBefore);
        QCOMPARE(readAll(other.path() + QStringLiteral("/TQCore.jar")), QByteArray("host core 1"));
    }
};

TQCN_TEST_GUILESS_MAIN(TestStagedInstall)
#include "tst_staged_install.moc"
