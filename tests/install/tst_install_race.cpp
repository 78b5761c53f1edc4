// Two writers on one installation at 20 different offsets: two extractors (two installs started
// together, as two updaters or a reopened dialog would), and an extractor with a second updater's
// start-up recovery. Whatever the offset, the installation ends as the old tree or the new one,
// never a mixture; whoever says "installed" left the new tree; 还原原版 afterwards gives back the
// true originals.
#include "core/InstallPaths.h"
#include "extract/tool/StagedInstall.h"
#include "install/SafeInstall.h"
#include "tests/support/FileTree.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sstream>

namespace {

#ifdef Q_OS_WIN
constexpr int kOffsets = 6; // each start of a process costs far more there, under Wine most of all
#else
constexpr int kOffsets = 20;
#endif

class Installation
{
public:
    explicit Installation(QString folder) : m_folder(std::move(folder)) {}

    bool makeOld() const
    {
        bool ok = writeAll(m_folder + QStringLiteral("/terraquill.exe"), "launcher") &&
                  writeAll(m_folder + QStringLiteral("/lib/TQCore.jar"), "host core") &&
                  QDir().mkpath(work());
        for (int i = 0; i < 200; i += 2)
            ok = ok && writeAll(m_folder + QStringLiteral("/assets/%1/f%2.lang").arg(i % 7).arg(i),
                                "host " + QByteArray::number(i));
        return ok;
    }
    QString folder() const { return m_folder; }
    QString work() const { return m_folder + QStringLiteral("/tqcn"); }

    // The extractor as the updater starts it for a whole package.
    void startExtractor(QProcess& process, const QString& archive) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TQCN_WORK_FOLDER"), work() + u'/');
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TQCN_EXTRACT_PATH), {QStringLiteral("x"), QStringLiteral("-r"),
                                                          QStringLiteral("-o+"), archive, m_folder + u'/'});
    }

    bool restore() const
    {
        std::ostringstream log;
        tqcn_extract::StagedInstall installer(m_folder.toStdString(), work().toStdString(), log);
        return installer.restore().result == tqcn_extract::StagedInstall::Result::Installed;
    }

private:
    QString m_folder;
};

// "installed", "busy", ... from the extractor's last line; "crashed" without one.
QString resultOf(QProcess& process)
{
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return QStringLiteral("crashed");
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    const QString prefix = QString::fromLatin1(tqcn_extract::StagedInstall::resultPrefix);
    const qsizetype at = errors.lastIndexOf(prefix);
    return at < 0 ? QStringLiteral("crashed") : errors.mid(at + prefix.size()).section(u'\n', 0, 0).trimmed();
}

void sleepMs(qint64 ms)
{
    QThread::usleep(static_cast<unsigned long>(ms * 1000));
}

} // namespace

class TestInstallRace : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ZipMaker zip;
        zip.addFile(QStringLiteral("lib/TQCore.jar"), "cn core");
        for (int i = 0; i < 200; ++i) {
            if (i == 100) // a large member in the middle: staging takes a while
                zip.addFile(QStringLiteral("lib/TQGUI.jar"), ZipMaker::textLikeBytes(20'000'000, 3));
            zip.addFile(QStringLiteral("assets/%1/f%2.lang").arg(i % 7).arg(i),
                        ZipMaker::textLikeBytes(2000 + i, i));
        }
        m_archive = m_dir.filePath(QStringLiteral("package.zip"));
        QVERIFY(zip.write(m_archive));

        // The two trees a run may end in, and how long one install takes alone.
        // Timed on a second installation, when the package is in the page cache as in the runs.
        for (const QString& name : {QStringLiteral("reference"), QStringLiteral("timed")}) {
            const Installation reference(m_dir.filePath(name));
            QVERIFY(reference.makeOld());
            m_old = installationTree(reference.folder());
            QProcess alone;
            QElapsedTimer clock;
            clock.start();
            reference.startExtractor(alone, m_archive);
            QCOMPARE(resultOf(alone), QStringLiteral("installed"));
            m_installMs = clock.elapsed();
            m_new = installationTree(reference.folder());
        }
        QVERIFY(m_new != m_old);
        qInfo("one install alone: %lld ms; offsets from 0 to %lld ms", static_cast<long long>(m_installMs),
              static_cast<long long>(offset(kOffsets - 1)));
    }

    void twoExtractors_data() { offsets(); }
    void twoExtractors()
    {
        QFETCH(int, index);
        const Installation run(m_dir.filePath(QStringLiteral("two-extractors-%1").arg(index)));
        QVERIFY(run.makeOld());
        QProcess first;
        QProcess second;
        run.startExtractor(first, m_archive);
        sleepMs(offset(index));
        run.startExtractor(second, m_archive);
        const QStringList results{resultOf(first), resultOf(second)};

        const InstallationTree now = installationTree(run.folder());
        QVERIFY2(now == m_old || now == m_new, "a mixture of old and new files");
        for (const QString& result : results)
            QVERIFY2(result == u"installed" || result == u"busy", qPrintable(results.join(u' ')));
        if (results.contains(QStringLiteral("installed")))
            QVERIFY2(now == m_new, qPrintable(results.join(u' ')));
        // The second one may come after the first has ended, and then installs again.
        QVERIFY2(results[0] == u"installed" || results[1] == u"installed", qPrintable(results.join(u' ')));
        QVERIFY(run.restore());
        QCOMPARE(installationTree(run.folder()), m_old);
        m_tally[results.join(u'/')] += 1;
    }

    // The second updater's start-up recovery, the updater's own code, while the first updater's
    // extractor works: it must never undo a live commit.
    void extractorAndSecondUpdater_data() { offsets(); }
    void extractorAndSecondUpdater()
    {
        QFETCH(int, index);
        const Installation run(m_dir.filePath(QStringLiteral("second-updater-%1").arg(index)));
        QVERIFY(run.makeOld());
        QProcess first;
        run.startExtractor(first, m_archive);
        sleepMs(offset(index));
        const SafeInstall::Recovery recovery = SafeInstall::recover(InstallPaths(run.folder()));
        const QString result = resultOf(first);

        const InstallationTree now = installationTree(run.folder());
        QVERIFY2(now == m_old || now == m_new, "a mixture of old and new files");
        QVERIFY2(result == u"installed" || result == u"busy", qPrintable(result));
        QVERIFY(recovery == SafeInstall::Recovery::Busy || recovery == SafeInstall::Recovery::Nothing);
        QCOMPARE(now == m_new, result == u"installed");
        if (result == u"installed")
            QVERIFY(run.restore());
        QCOMPARE(installationTree(run.folder()), m_old);
        m_tally[result + (recovery == SafeInstall::Recovery::Busy ? QStringLiteral("/recovery busy")
                                                                  : QStringLiteral("/recovery after"))] += 1;
    }

    void cleanupTestCase()
    {
        for (auto it = m_tally.begin(); it != m_tally.end(); ++it)
            qInfo("%s: %d", qPrintable(it.key()), it.value());
    }

private:
    void offsets()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < kOffsets; ++i)
            QTest::addRow("offset %lld ms", static_cast<long long>(offset(i))) << i;
    }
    // From a start together to just after the first install would have ended alone.
    qint64 offset(int index) const { return m_installMs * 11 / 10 * index / (kOffsets - 1); }

    QTemporaryDir m_dir;
    QString m_archive;
    InstallationTree m_old;
    InstallationTree m_new;
    qint64 m_installMs = 0;
    QMap<QString, int> m_tally;
};

TQCN_TEST_GUILESS_MAIN(TestInstallRace)
#include "tst_install_race.moc"
