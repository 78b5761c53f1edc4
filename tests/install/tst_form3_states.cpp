// The states the player waits through in the update dialog, watched from outside: the package
// check of a large package (the window keeps painting and takes Esc), and a package that vanished
// before its check.
#include "tests/support/TestMain.h"
#include "tests/support/UpdateDialogFixture.h"

#include <QApplication>

using namespace UpdateDialogTest;

namespace {

// A package of this size takes the digest most of a second, far longer than a frame.
constexpr qint64 kLargePackage = 384LL * 1024 * 1024;

QString zeroDigest(qint64 size)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    const QByteArray block(1024 * 1024, '\0');
    for (qint64 done = 0; done < size; done += block.size())
        hash.addData(QByteArrayView(block).first(qMin<qint64>(block.size(), size - done)));
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

// Notes the longest time the event loop went without running this timer's tick until the package
// check has ended (the installation's own steps come after it), and the progress line's texts, for
// as long as it lives.
class Responsiveness
{
public:
    Responsiveness(const QLabel* label, const QPushButton* command1)
    {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this, label, command1] {
            const qint64 gap = m_clock.restart();
            if (command1->text() == QStringLiteral("正在安装汉化.."))
                m_checkEnded = true;
            if (!m_checkEnded)
                m_longestGapMs = qMax(m_longestGapMs, gap);
            if (m_texts.isEmpty() || m_texts.last() != label->text())
                m_texts << label->text();
        });
        m_timer.start(10);
    }
    qint64 longestGapMs() const { return m_longestGapMs; }
    const QStringList& texts() const { return m_texts; }
    // The percentages the check showed.
    QList<int> percents() const
    {
        QList<int> found;
        static const QRegularExpression form(QStringLiteral("^正在校验汉化包…… (\\d+)%$"));
        for (const QString& text : m_texts) {
            const QRegularExpressionMatch match = form.match(text);
            if (match.hasMatch())
                found << match.captured(1).toInt();
        }
        return found;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    bool m_checkEnded = false;
    qint64 m_longestGapMs = 0;
    QStringList m_texts;
};

} // namespace

class TestForm3States : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        AppInfo::identifyApplication();
        QVERIFY(installQtChinese());
    }

    // A large package already on disk: digested once, off the window's thread, with its progress
    // shown; the window answers within a frame or two throughout, and Esc closes it at once.
    void largePackageCheckKeepsTheWindowResponsive_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("to the end") << false;
        QTest::newRow("Esc during the check") << true;
    }
    void largePackageCheckKeepsTheWindowResponsive()
    {
        QFETCH(bool, escape);
        Fixture f;
        // Zeros, no zip: the check passes and the extraction then fails, which ends the case.
        f.manifest.md5_1 = zeroDigest(kLargePackage);
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        QVERIFY(QDir().mkpath(f.install.paths().versionFolder(f.manifest.ver)));
        {
            QFile package(f.packageFile());
            QVERIFY(package.open(QIODevice::WriteOnly) && package.resize(kLargePackage));
        }

        ModalAnswerer answerer;
        qint64 longestGapMs = -1;
        qint64 escapeMs = -1;
        QList<int> percents;
        QVERIFY(f.withDialog([&](Form3& dialog) {
            const Responsiveness watch(child<QLabel>(&dialog, "ProgressLabel"), button(dialog, "Command1"));
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            if (escape) {
                QTRY_VERIFY_WITH_TIMEOUT(!watch.percents().isEmpty() && watch.percents().last() >= 5, 5000);
                // Enter during the check opens no web page: no mirror has the focus.
                for (const char* name : {"Command2", "Command3", "Command4", "Command5"})
                    QVERIFY2(dialog.focusWidget() != button(dialog, name), name);
                QElapsedTimer clock;
                clock.start();
                QTest::keyClick(&dialog, Qt::Key_Escape);
                QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 2000);
                escapeMs = clock.elapsed();
                QTest::qWait(1500); // nothing of the stopped check comes back
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 20000);
            }
            longestGapMs = watch.longestGapMs();
            percents = watch.percents();
        }));
        QVERIFY2(longestGapMs >= 0 && longestGapMs < 200, qPrintable(QString::number(longestGapMs)));
        const bool between =
            std::any_of(percents.begin(), percents.end(), [](int p) { return p > 0 && p < 100; });
        QVERIFY2(between, qPrintable(QString::number(percents.size())));
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        if (escape) {
            QVERIFY2(escapeMs < 200, qPrintable(QString::number(escapeMs)));
            QVERIFY(answerer.seen().isEmpty());
            QVERIFY(!log.contains(QStringLiteral("汉化包校验")));
        } else {
            QCOMPARE(log.count(QStringLiteral("汉化包校验")), 1);
        }
        QCOMPARE(f.downloadRequests(), 0);
    }

    // The package vanished after its check, while the player was asked to close TerraQuill (an
    // antivirus took it): one plain sentence of cause and one of what to do, without paths, numbers
    // or codes.
    void packageGoneBeforeItsCheck()
    {
        Fixture f;
        QVERIFY(f.start(FakeInstallation::defaultBuild(), Fixture::Wait::Manifest));
        const RunningTerraQuill running(f.scratch.path(), f.install.paths().coreLibrary());
        QVERIFY(running.holds());
        // The player takes a moment to close TerraQuill; meanwhile the package goes. (The question
        // holds the dialog's own loop: this runs inside it.)
        ModalAnswerer answerer({QMessageBox::Yes});
        answerer.setAnswerDelay(1500);
        bool gone = false;
        QTimer whileAsked;
        connect(&whileAsked, &QTimer::timeout, this, [&] {
            if (gone || answerer.seen().isEmpty())
                return;
            gone = QFile::remove(f.packageFile());
            running.stop();
        });
        whileAsked.start(20);
        QVERIFY(f.withDialog([&](Form3& dialog) {
            QTest::mouseClick(button(dialog, "Command1"), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 2, 10000);
            QTRY_VERIFY2(readyProblem(dialog).isEmpty(), qPrintable(readyProblem(dialog)));
        }));
        QVERIFY(gone);
        QCOMPARE(answerer.texts().value(1),
                 QStringLiteral("下载好的汉化包不见了，可能被杀毒软件删除或移走了。\r\n\r\n"
                                "请再次点击“自动下载安装”重新下载。"));
        // The detail is in the log.
        const QString log = QString::fromUtf8(readAll(f.install.paths().logFile()));
        QVERIFY2(log.contains(QStringLiteral("汉化包在解压前消失")), qPrintable(log));
    }
};

TQCN_TEST_MAIN(TestForm3States)
#include "tst_form3_states.moc"
