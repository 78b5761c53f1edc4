// The extractor launcher: its command line, writing out the carried extractor, and starting it on
// real archives.
#include "core/InstallPaths.h"
#include "extract/ExtractorLauncher.h"
#include "tests/support/TestMain.h"
#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Pins down how the extractor launcher behaves, from the text of its command line to real archives
// unpacked by the extractor it carries. Tests that touch the disk build an Installation, call
// make() first, then hand its paths to ExtractorLauncher::start() and compare the returned
// outcome, process and error with what lies in the folders. The order they fix is: write the
// extractor if no file of its name is there, look for the source, then start. With a parent object
// start() returns a watched QProcess owned by it; without one the extractor runs detached and only
// the files tell how it went.
const QString kProperties = QStringLiteral("org.kestova.terraquill.properties");

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker keeps an unreadable file apart from an empty one. It also differs from the empty
    // result of resourceBytes(), so two failed reads do not compare equal.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray resourceBytes()
{
    QFile resource(QStringLiteral(":/CUSTOM/101"));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

QStringList entries(const QString& folder)
{
    // Hidden and system entries are listed too, so a stray file left beside the extractor breaks
    // the comparison. Sorting by name makes the result comparable with a fixed list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// A host installation under a folder with blanks: the core library holds the properties member,
// and a localization package replaces it with a new core library.
struct Installation
{
    // Must stay declared before paths, whose initializer calls dir.filePath(). Its destructor
    // removes the whole tree when the test ends.
    QTemporaryDir dir;
    InstallPaths paths{dir.filePath(QStringLiteral("Terra Quill 1.20"))};
    QByteArray properties = "org.kestova.terraquill.version=1.20.4\norg.kestova.terraquill.build=20240101\n";
    // Empty until make() fills it.
    QByteArray newCore;

    // Reports failure as a bool because QVERIFY returns without a value and so belongs in the test
    // itself; callers wrap the call in QVERIFY.
    bool make()
    {
        // The folders come first because both archives are written into them. The version folder
        // 1.0 is also why "1.0" turns up in the listings of the working folder.
        if (!dir.isValid() || !QDir().mkpath(paths.installFolder() + QStringLiteral("/lib")) ||
            !QDir().mkpath(paths.workingFolder()) ||
            !QDir().mkpath(paths.versionFolder(QStringLiteral("1.0"))))
            return false;
        newCore = ZipMaker::textLikeBytes(300'000, 3);
        // The package stores the new core as lib/TQCore.jar, the core library's own place relative
        // to the install folder, so unpacking the package there overwrites the jar written just
        // before.
        return ZipMaker()
                   .addFile(QStringLiteral("META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\n")
                   .addFile(kProperties, properties)
                   .write(paths.coreLibrary()) &&
               ZipMaker()
                   .addFile(QStringLiteral("lib/TQCore.jar"), newCore)
                   .addFile(QStringLiteral("lang/zh_CN.lang"), "汉化")
                   .write(paths.packageFile(QStringLiteral("1.0"), QStringLiteral("2024")));
    }
};

} // namespace

// Has no fields: tests that need files build their own Installation on the stack, so no test or
// data row sees what another one left behind.
class TestExtractorLauncher : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests in this order, except that a slot ending in _data
    // only supplies the rows for the slot named before the suffix.
    void commandLineAndArguments_data();
    void commandLineAndArguments();
    void writesExtractorOnlyWhenMissing();
    void writeFailureStartsNothing();
    void missingSourceStartsNothing_data();
    void missingSourceStartsNothing();
    void startedExtractorExtracts_data();
    void startedExtractorExtracts();
    void detachedExtractorExtracts();
    void unstartableExtractorFails_data();
    void unstartableExtractorFails();
};

void TestExtractorLauncher::commandLineAndArguments_data()
{
    QTest::addColumn<QString>("extractor");
    QTest::addColumn<QString>("source");
    // Separates "no member" from a member with an empty name; when false, the member column is
    // ignored.
    QTest::addColumn<bool>("hasMember");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("line");

    QTest::newRow("probe: one member, target with separator")
        << "/opt/tq/tqcn/WinRAR.exe"
        << "/opt/tq/lib/TQCore.jar" << true << "org.kestova.terraquill.properties"
        << "/opt/tq/tqcn/"
        << R"("/opt/tq/tqcn/WinRAR.exe" x -r -o+ "/opt/tq/lib/TQCore.jar" "org.kestova.terraquill.properties" "/opt/tq/tqcn/")";
    // Without a member the target follows the source directly; no empty pair of quotes is left
    // between them.
    QTest::newRow("installer: no member, target without separator")
        << "/opt/tq/tqcn/WinRAR.exe"
        << "/opt/tq/tqcn/1.0/2024.zip" << false << ""
        << "/opt/tq"
        << R"("/opt/tq/tqcn/WinRAR.exe" x -r -o+ "/opt/tq/tqcn/1.0/2024.zip" "/opt/tq")";
    QTest::newRow("blanks in every path")
        << "/home/a b/Terra Quill/tqcn/WinRAR.exe"
        << "/home/a b/Terra Quill/lib/TQCore.jar" << true << "org.kestova.terraquill.properties"
        << "/home/a b/Terra Quill/tqcn/"
        << R"("/home/a b/Terra Quill/tqcn/WinRAR.exe" x -r -o+ "/home/a b/Terra Quill/lib/TQCore.jar" "org.kestova.terraquill.properties" "/home/a b/Terra Quill/tqcn/")";
    // The target's last backslash is expected unchanged, neither doubled nor dropped, so the line
    // ends in a backslash and a quote.
    QTest::newRow("Windows paths, backslash before the closing quote")
        << R"(C:\Games\Terra Quill\tqcn\WinRAR.exe)"
        << R"(C:\Games\Terra Quill\lib\TQCore.jar)" << true << "org.kestova.terraquill.properties"
        << R"(C:\Games\Terra Quill\tqcn\)"
        << R"("C:\Games\Terra Quill\tqcn\WinRAR.exe" x -r -o+ "C:\Games\Terra Quill\lib\TQCore.jar" "org.kestova.terraquill.properties" "C:\Games\Terra Quill\tqcn\")";
}

void TestExtractorLauncher::commandLineAndArguments()
{
    QFETCH(QString, extractor);
    QFETCH(QString, source);
    QFETCH(bool, hasMember);
    QFETCH(QString, member);
    QFETCH(QString, target);
    QFETCH(QString, line);
    const std::optional<QString> optionalMember = hasMember ? std::optional(member) : std::nullopt;

    QCOMPARE(ExtractorLauncher::commandLine(extractor, source, optionalMember, target), line);

    // The list form carries neither the program nor quotes: six entries with a member (x, -r, -o+,
    // source, member, target), five without.
    QStringList expected{QStringLiteral("x"), QStringLiteral("-r"), QStringLiteral("-o+"), source};
    if (hasMember)
        expected << member;
    expected << target;
    QCOMPARE(ExtractorLauncher::arguments(source, optionalMember, target), expected);
}

void TestExtractorLauncher::writesExtractorOnlyWhenMissing()
{
    Installation install;
    QVERIFY(install.make());
    const QString extractor = install.paths.extractorFile();
    const QByteArray resource = resourceBytes();
#ifdef Q_OS_WIN
    // Also catches a resource that could not be read, since resourceBytes() then returns an empty
    // array.
    QVERIFY(resource.startsWith("MZ")); // a Windows program
#else
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would run on and take the E with it.
    QVERIFY(resource.startsWith("\x7f"
                                "ELF"));
#endif

    QString error;
    QVERIFY2(ExtractorLauncher::writeExtractorIfMissing(extractor, &error), qPrintable(error));
    QVERIFY(readFile(extractor) == resource);
    // Outside Windows the file could not be started without this permission.
    QVERIFY(QFile::permissions(extractor) & QFileDevice::ExeOwner);
    QCOMPARE(entries(install.paths.workingFolder()), QStringList({"1.0", "WinRAR.exe"}));

    // What was written is the extractor: started without arguments it shows its usage.
    QProcess process;
    process.start(extractor, {});
    // Also false if the program never started, so the exit code below belongs to a real run.
    QVERIFY(process.waitForFinished(30'000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains(QStringLiteral("用法：")));

    // An existing file of that name, even a different one, is used as it is.
    QVERIFY(writeFile(extractor, "a different extractor"));
    QVERIFY(ExtractorLauncher::writeExtractorIfMissing(extractor, &error));
    QCOMPARE(readFile(extractor), QByteArray("a different extractor"));
    // start() goes through the write step as well, so this shows that it keeps the existing file
    // too. The source does not exist, which ends the call before the text file would be run as a
    // program.
    const ExtractorLauncher::Launch launch =
        ExtractorLauncher::start(install.paths, install.paths.installFolder() + QStringLiteral("/none.zip"),
                                 std::nullopt, install.paths.installFolder());
    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::SourceMissing);
    QCOMPARE(readFile(extractor), QByteArray("a different extractor"));
}

void TestExtractorLauncher::writeFailureStartsNothing()
{
    Installation install;
    QVERIFY(install.make());
    // With the working folder gone the extractor has nowhere to go; the launcher is expected to
    // fail rather than create the folder, which the last check confirms after start() as well.
    QVERIFY(QDir(install.paths.workingFolder()).removeRecursively());

    QString error;
    QVERIFY(!ExtractorLauncher::writeExtractorIfMissing(install.paths.extractorFile(), &error));
    QVERIFY2(error.contains(QStringLiteral("无法写出解压程序")), qPrintable(error));
    QVERIFY2(error.contains(QDir::toNativeSeparators(install.paths.extractorFile())), qPrintable(error));

    QObject parent;
    // The source exists, so only the failed write can stop this call. The parent is passed so that
    // a QProcess left behind would show up among its children.
    const ExtractorLauncher::Launch launch = ExtractorLauncher::start(
        install.paths, install.paths.coreLibrary(), kProperties, install.paths.workingFolder(), &parent);
    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::WriteFailed);
    QVERIFY(!launch.error.isEmpty());
    QCOMPARE(launch.process, nullptr);
    QVERIFY(parent.findChildren<QProcess*>().isEmpty());
    QVERIFY(!QFile::exists(install.paths.workingFolder()));
}

void TestExtractorLauncher::missingSourceStartsNothing_data()
{
    QTest::addColumn<bool>("folderOfThatName");

    QTest::newRow("no such file") << false;
    QTest::newRow("a folder of that name") << true;
}

void TestExtractorLauncher::missingSourceStartsNothing()
{
    QFETCH(bool, folderOfThatName);

    Installation install;
    QVERIFY(install.make());
    // make() creates only version folder 1.0, so nothing exists at this path yet.
    const QString source = install.paths.packageFile(QStringLiteral("1.1"), QStringLiteral("2025"));
    // The second row puts a folder at the archive's path: existing is not enough, the source has
    // to be a file.
    if (folderOfThatName)
        QVERIFY(QDir().mkpath(source));
    const QString target = install.paths.installFolder() + QStringLiteral("/target");

    QObject parent;
    const ExtractorLauncher::Launch launch =
        ExtractorLauncher::start(install.paths, source, std::nullopt, target, &parent);

    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::SourceMissing);
    QCOMPARE(launch.process, nullptr);
    QVERIFY(parent.findChildren<QProcess*>().isEmpty());
    // The extractor is written out first, whatever happens next.
    QVERIFY(readFile(install.paths.extractorFile()) == resourceBytes());
    QVERIFY(!QFile::exists(target));
}

void TestExtractorLauncher::startedExtractorExtracts_data()
{
    QTest::addColumn<bool>("probe");

    QTest::newRow("probe: one member into tqcn/") << true;
    QTest::newRow("installer: everything into the install folder") << false;
}

void TestExtractorLauncher::startedExtractorExtracts()
{
    QFETCH(bool, probe);

    Installation install;
    QVERIFY(install.make());
    // A neighbour whose name starts with the core library's; the installer row checks that
    // unpacking leaves it alone.
    QVERIFY(writeFile(install.paths.coreLibrary() + QStringLiteral(".old"), "unrelated"));
    const QString source = probe ? install.paths.coreLibrary()
                                 : install.paths.packageFile(QStringLiteral("1.0"), QStringLiteral("2024"));
    const std::optional<QString> member = probe ? std::optional(kProperties) : std::nullopt;
    const QString target = probe ? install.paths.workingFolder() : install.paths.installFolder();
    // The working folder's path ends with a separator and the install folder's does not, so the
    // two rows run the real extractor with both spellings of a target.
    QVERIFY(target.endsWith(u'/') == probe);

    // Declared after install and so destroyed before it: if a check ends the test early, the child
    // process goes before its folder is removed.
    QObject parent;
    const ExtractorLauncher::Launch launch =
        ExtractorLauncher::start(install.paths, source, member, target, &parent);

    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::Started);
    QVERIFY(launch.process);
    QCOMPARE(launch.process->parent(), &parent);
    QCOMPARE(launch.process->program(), install.paths.extractorFile());
    QCOMPARE(launch.process->arguments(), ExtractorLauncher::arguments(source, member, target));
    // Connected before wait() runs the event loop; a signal emitted earlier would be missed and
    // the wait would time out.
    QSignalSpy finished(launch.process, &QProcess::finished);
    QVERIFY(finished.wait(60'000));
    // Checked first because the exit code means nothing after a crash.
    QCOMPARE(launch.process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(launch.process->exitCode(), 0);

    if (probe) {
        QCOMPARE(readFile(install.paths.propertiesFile()), install.properties);
        // The jar's manifest is absent, so only the requested member was unpacked. Capitals sort
        // before small letters, which puts WinRAR.exe ahead of the properties file.
        QCOMPARE(entries(install.paths.workingFolder()), QStringList({"1.0", "WinRAR.exe", kProperties}));
    } else {
        // The old jar was in place before, so this match shows that an existing file is
        // overwritten without a prompt, as -o+ asks.
        QVERIFY(readFile(install.paths.coreLibrary()) == install.newCore);
        QCOMPARE(readFile(install.paths.installFolder() + QStringLiteral("/lang/zh_CN.lang")),
                 QByteArray("汉化"));
        QCOMPARE(readFile(install.paths.coreLibrary() + QStringLiteral(".old")), QByteArray("unrelated"));
    }
}

void TestExtractorLauncher::detachedExtractorExtracts()
{
    Installation install;
    QVERIFY(install.make());

    // No parent is given, which selects the detached start: success comes with a null process, and
    // no exit code can be read.
    const ExtractorLauncher::Launch launch = ExtractorLauncher::start(
        install.paths, install.paths.coreLibrary(), kProperties, install.paths.workingFolder());

    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::Started);
    QCOMPARE(launch.process, nullptr);
    // As the updater does: poll for the file that the extraction must produce.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(install.paths.propertiesFile()), install.properties, 30'000);
}

void TestExtractorLauncher::unstartableExtractorFails_data()
{
    QTest::addColumn<bool>("watched");

    QTest::newRow("watched") << true;
    QTest::newRow("detached") << false;
}

void TestExtractorLauncher::unstartableExtractorFails()
{
    QFETCH(bool, watched);

    Installation install;
    QVERIFY(install.make());
    // A file of the extractor's name that cannot be run; being there, it is not replaced.
    QVERIFY(writeFile(install.paths.extractorFile(), "not a program"));
    // Takes away the execute permission, on top of content that is no program.
    QVERIFY(QFile::setPermissions(install.paths.extractorFile(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    QObject parent;
    // Both rows must give the same result: a failed watched start may not leave its QProcess under
    // the parent, and a detached one must report the failure too.
    const ExtractorLauncher::Launch launch =
        ExtractorLauncher::start(install.paths, install.paths.coreLibrary(), kProperties,
                                 install.paths.workingFolder(), watched ? &parent : nullptr);

    QCOMPARE(launch.outcome, ExtractorLauncher::Outcome::StartFailed);
    QVERIFY(!launch.error.isEmpty());
    QCOMPARE(launch.process, nullptr);
    QVERIFY(parent.findChildren<QProcess*>().isEmpty());
    QCOMPARE(readFile(install.paths.extractorFile()), QByteArray("not a program"));
    QVERIFY(!QFile::exists(install.paths.propertiesFile()));
}

TQCN_TEST_GUILESS_MAIN(TestExtractorLauncher)
#include "tst_extractor_launcher.moc"
