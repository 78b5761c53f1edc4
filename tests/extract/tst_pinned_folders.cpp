// Paths that lead through folders opened and checked once: a folder on the way swapped for a link
// after the check must not carry a move out of the installation, links that were not recorded are
// refused, and depth does not matter.
#include "extract/tool/FileSystem.h"
#include "extract/tool/PinnedFolders.h"
#include "tests/support/FileTree.h"
#include "tests/support/FolderLink.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using tqcn_extract::PinnedFolders;
using Problem = PinnedFolders::Problem;
Q_DECLARE_METATYPE(Problem)

namespace {

// An installation, and folders beside it that nothing may touch: one that a link in the
// installation leads to ("mods"), and one that a link inside that one leads to ("via").
struct Layout
{
    QTemporaryDir dir;
    QString install = dir.path() + QStringLiteral("/install");
    QString outside = dir.path() + QStringLiteral("/outside");
    QString distant = dir.path() + QStringLiteral("/distant");

    QString file(const QString& relative) const { return install + u'/' + relative; }

    bool make() const
    {
        return dir.isValid() && writeAll(file(QStringLiteral("assets/x/f.lang")), "inside") &&
               writeAll(file(QStringLiteral("launcher.exe")), "launcher") &&
               QDir().mkpath(file(QStringLiteral("tqcn"))) &&
               writeAll(outside + QStringLiteral("/f.lang"), "outside") &&
               writeAll(outside + QStringLiteral("/x/f.lang"), "outside x") &&
               writeAll(distant + QStringLiteral("/x/f.lang"), "distant") &&
               makeFolderLink(outside, file(QStringLiteral("mods"))) &&
               makeFolderLink(distant, outside + QStringLiteral("/via"));
    }

    std::string root() const { return install.toStdString(); }
    // Everything beside the installation, with content.
    InstallationTree untouchable() const
    {
        InstallationTree tree;
        for (const QString& folder : {outside, distant}) {
            const InstallationTree part = installationTree(folder);
            for (auto it = part.begin(); it != part.end(); ++it)
                tree.insert(folder + u'/' + it.key(), it.value());
        }
        return tree;
    }
};

QString text(const std::optional<std::string>& path)
{
    return path ? QString::fromStdString(*path) : QString();
}

// Folders and files this process holds open.
qsizetype openHandles()
{
#ifdef Q_OS_WIN
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return count;
#else
    // The listing's own descriptor is counted each time alike.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
#endif
}

} // namespace

class TestPinnedFolders : public QObject
{
    Q_OBJECT
private slots:
    void pathOfChecksEveryFolderOnTheWay_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QStringList>("recorded");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QByteArray>("content"); // what the path reads; empty: nothing there yet

        const QStringList none;
        const QStringList mods = {QStringLiteral("mods")};
        QTest::newRow("plain") << "assets/x/f.lang" << none << false << Problem::Missing
                               << QByteArray("inside");
        QTest::newRow("in the root") << "launcher.exe" << none << false << Problem::Missing
                                     << QByteArray("launcher");
        QTest::newRow("file not there yet")
            << "assets/x/new.lang" << none << false << Problem::Missing << QByteArray();
        QTest::newRow("unrecorded link") << "mods/x/f.lang" << none << true << Problem::Link << QByteArray();
        QTest::newRow("another folder recorded") << "mods/x/f.lang" << QStringList{QStringLiteral("assets/x")}
                                                 << true << Problem::Link << QByteArray();
        QTest::newRow("recorded link")
            << "mods/x/f.lang" << mods << false << Problem::Missing << QByteArray("outside x");
        QTest::newRow("recorded but a folder now")
            << "assets/x/f.lang" << QStringList{QStringLiteral("assets")} << false << Problem::Missing
            << QByteArray("inside");
        QTest::newRow("unrecorded link below a recorded one")
            << "mods/via/x/f.lang" << mods << true << Problem::Link << QByteArray();
        QTest::newRow("file on the way")
            << "assets/x/f.lang/g" << none << true << Problem::NotAFolder << QByteArray();
        QTest::newRow("missing folder")
            << "assets/y/z/f.lang" << none << true << Problem::Missing << QByteArray();
        QTest::newRow("up and out") << "assets/../../outside/f.lang" << none << true << Problem::BadPath
                                    << QByteArray();
        QTest::newRow("absolute") << "/etc/passwd" << none << true << Problem::BadPath << QByteArray();
    }
    void pathOfChecksEveryFolderOnTheWay()
    {
        QFETCH(QString, relative);
        QFETCH(QStringList, recorded);
        QFETCH(bool, refused);
        QFETCH(Problem, problem);
        QFETCH(QByteArray, content);
        const Layout layout;
        QVERIFY(layout.make());
        std::vector<std::string> links;
        for (const QString& link : recorded)
            links.push_back(link.toStdString());
        PinnedFolders pins(layout.root(), links);
        QVERIFY(pins.isOpen());

        PinnedFolders::Refusal why;
        const std::optional<std::string> path = pins.pathOf(relative.toStdString(), &why);
        QCOMPARE(!path, refused);
        if (refused) {
            QCOMPARE(why.problem, problem);
            QVERIFY(!why.text.empty());
            return;
        }
        if (content.isEmpty())
            QCOMPARE(QFileInfo(text(path)).isFile(), false);
        else
            QCOMPARE(readAll(text(path)), content);
    }

    // The move that a restore makes, with a folder on the way swapped for a link to the outside
    // between taking the paths and moving: the file moves within the installation, the outside
    // stays as it was. On Windows the pinned folder cannot be swapped at all until it is released.
    void swapAfterPinningStaysInside_data()
    {
        QTest::addColumn<QString>("swapped");
        QTest::newRow("the file's folder") << "assets/x";
        QTest::newRow("a folder above the file") << "assets";
        QTest::newRow("a folder above the destination") << "tqcn/aside/assets";
    }
    void swapAfterPinningStaysInside()
    {
        QFETCH(QString, swapped);
        const Layout layout;
        QVERIFY(layout.make());
        const InstallationTree outside = layout.untouchable();
        PinnedFolders pins(layout.root(), {});
        PinnedFolders::Refusal why;
        const std::optional<std::string> from = pins.pathOf("assets/x/f.lang", &why);
        QVERIFY2(from, why.text.c_str());
        QVERIFY2(pins.makeFolders("tqcn/aside/assets/x", &why), why.text.c_str());
        const std::optional<std::string> to = pins.pathOf("tqcn/aside/assets/x/f.lang", &why);
        QVERIFY2(to, why.text.c_str());

        const QString real = layout.file(swapped) + QStringLiteral("-real");
#ifdef Q_OS_WIN
        QVERIFY(!QDir().rename(layout.file(swapped), real));
        QVERIFY(QFileInfo(layout.file(swapped)).isDir());
        const QString expectedAt = layout.file(QStringLiteral("tqcn/aside/assets/x/f.lang"));
#else
        QVERIFY(QDir().rename(layout.file(swapped), real));
        QVERIFY(makeFolderLink(layout.outside, layout.file(swapped)));
        QString expectedAt = layout.file(QStringLiteral("tqcn/aside/assets/x/f.lang"));
        if (expectedAt.startsWith(layout.file(swapped) + u'/'))
            expectedAt.replace(0, layout.file(swapped).size(), real);
#endif
        const tqcn_extract::fs::Error error = tqcn_extract::fs::moveReplacing(*from, *to);
        QVERIFY2(!error, error.text.c_str());
        QCOMPARE(readAll(expectedAt), QByteArray("inside"));
        QCOMPARE(layout.untouchable(), outside);
#ifdef Q_OS_WIN
        // What held the folder was the pin.
        pins.release("");
        QVERIFY(QDir().rename(layout.file(swapped), real));
#endif
    }

    // Folders are made one element at a time below the root, never through a link that was not
    // recorded, and come back pinned.
    void makeFolders_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("recorded");
        QTest::addColumn<bool>("made");
        QTest::addColumn<Problem>("problem");
        QTest::addColumn<QString>("madeAt"); // below the test's folder

        QTest::newRow("new below existing") << "tqcn/aside/assets/x" << QStringList() << true
                                            << Problem::Missing << "install/tqcn/aside/assets/x";
        QTest::newRow("already there")
            << "assets/x" << QStringList() << true << Problem::Missing << "install/assets/x";
        QTest::newRow("through an unrecorded link")
            << "mods/new" << QStringList() << false << Problem::Link << "outside/new";
        QTest::newRow("through a recorded link")
            << "mods/new" << QStringList{QStringLiteral("mods")} << true << Problem::Missing << "outside/new";
        QTest::newRow("through a file") << "assets/x/f.lang/new" << QStringList() << false
                                        << Problem::NotAFolder << "install/assets/x/f.lang/new";
        QTest::newRow("up and out") << "../made" << QStringList() << false << Problem::BadPath << "made";
    }
    void makeFolders()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, recorded);
        QFETCH(bool, made);
        QFETCH(Problem, problem);
        QFETCH(QString, madeAt);
        const Layout layout;
        QVERIFY(layout.make());
        std::vector<std::string> links;
        for (const QString& link : recorded)
            links.push_back(link.toStdString());
        PinnedFolders pins(layout.root(), links);
        PinnedFolders::Refusal why;
        QCOMPARE(pins.makeFolders(folder.toStdString(), &why), made);
        QCOMPARE(QFileInfo(layout.dir.path() + u'/' + madeAt).isDir(), made);
        if (!made) {
            QCOMPARE(why.problem, problem);
            return;
        }
        const std::optional<std::string> inside = pins.pathOf(folder.toStdString() + "/probe", &why);
        QVERIFY2(inside, why.text.c_str());
        QVERIFY(writeAll(text(inside), "probe"));
        QCOMPARE(readAll(layout.dir.path() + u'/' + madeAt + QStringLiteral("/probe")), QByteArray("probe"));
    }

    // More folders than stay pinned: the most recent paths still name their own folders (not one
    // pinned later under a reused number), and nothing stays open beyond the bound or the object.
    void pinsStayBounded()
    {
        QTemporaryDir dir;
        constexpr int kFolders = static_cast<int>(PinnedFolders::kPinned) + 60;
        for (int i = 0; i < kFolders; ++i)
            QVERIFY(writeAll(dir.path() + QStringLiteral("/f%1/name").arg(i), QByteArray::number(i)));
        const qsizetype before = openHandles();
        {
            PinnedFolders pins(dir.path().toStdString(), {});
            std::vector<std::string> paths;
            for (int i = 0; i < kFolders; ++i) {
                // Built up in steps: GCC 12 warns wrongly of an overlap on "f" + std::string.
                std::string name = std::to_string(i);
                name.insert(name.begin(), 'f');
                name += "/name";
                paths.push_back(pins.pathOf(name).value_or(""));
            }
            QVERIFY(openHandles() <= before + static_cast<qsizetype>(PinnedFolders::kPinned) + 1);
            for (int i = kFolders - static_cast<int>(PinnedFolders::kPinned); i < kFolders; ++i)
                QCOMPARE(readAll(QString::fromStdString(paths[i])), QByteArray::number(i));
        }
        QCOMPARE(openHandles(), before);
    }

    // Far deeper than any full path may be long: the paths handed out stay usable all the same.
    void deepTree()
    {
        if (runningUnderWine())
            QSKIP("Wine looks up every element of a path on the host, whose paths end at 4,096 bytes");
        const QTemporaryDir dir;
        const std::string root = dir.path().toStdString();
        const auto removeDeep = qScopeGuard([&root] {
#ifdef Q_OS_WIN
            std::error_code ignored;
            std::filesystem::remove_all(
                std::filesystem::path(LR"(\\?\)" +
                                      QDir::toNativeSeparators(QString::fromStdString(root)).toStdWString()),
                ignored);
#else
            // QTemporaryDir removes by full paths, which end at PATH_MAX; rm goes element by element.
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), QString::fromStdString(root)});
#endif
        });
        std::string deep = "dir";
        for (int level = 1; level < 2000; ++level)
            deep += "/dir";
        PinnedFolders pins(root, {});
        QVERIFY(pins.display(deep).size() > 4096);
        PinnedFolders::Refusal why;
        QVERIFY2(pins.makeFolders(deep, &why), why.text.c_str());
        const std::optional<std::string> file = pins.pathOf(deep + "/f.lang", &why);
        QVERIFY2(file, why.text.c_str());
        QVERIFY(writeAll(text(file), "deep"));

        // Walked afresh from the root, and moved out to it.
        PinnedFolders again(root, {});
        const std::optional<std::string> found = again.pathOf(deep + "/f.lang", &why);
        QVERIFY2(found, why.text.c_str());
        QCOMPARE(readAll(text(found)), QByteArray("deep"));
        const tqcn_extract::fs::Error error =
            tqcn_extract::fs::moveReplacing(*found, *again.pathOf("moved.lang"));
        QVERIFY2(!error, error.text.c_str());
        QCOMPARE(readAll(dir.path() + QStringLiteral("/moved.lang")), QByteArray("deep"));
    }
};

TQCN_TEST_GUILESS_MAIN(TestPinnedFolders)
#include "tst_pinned_folders.moc"
