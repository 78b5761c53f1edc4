#pragma once

// The localization update dialog's test bench: a fake host installation, the update server on
// 127.0.0.1 with a real package, the real main window, and helpers to drive the modal dialog.
#include "app/Form1.h"
#include "core/AppInfo.h"
#include "install/Form3.h"
#include "platform/ChineseCodePage.h"
#include "tests/support/BrowserCatcher.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/FileTree.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/StandInExtractor.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/ZipMaker.h"
#include "ui/QtChinese.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace UpdateDialogTest {

inline const QString kVersion = QStringLiteral("2.5.0-cn1");
inline const QString kBuild = QStringLiteral("20261201120000");
// What the package's core library says about itself once installed.
inline const QString kNewHostVersion = QStringLiteral("2.5.0");
inline const QString kNewHostBuild = QStringLiteral("20261201120000");

inline const QString kReady = QStringLiteral("自动下载安装");
inline const QString kSameBuildQuestion = QStringLiteral("当前TQ核心版本和最新汉化版本相同，是否强制更新？");
inline const QString kHostNewerQuestion =
    QStringLiteral("当前TQ核心版本高于汉化核心版本，是否要继续安装汉化？\r\n\r\n"
                   "请自行备份TQCore.jar、TQVistalPreviewer.jar、TQGUI.jar、TQJava9Support.jar、"
                   "TQUtils.jar文件！");
inline const QString kSuccess = QStringLiteral("TQ汉化安装成功！");

inline QString md5Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// What the dialog may have written below the install folder: anything outside the working folder,
// and any folder in it. The main window's own temporary files there come and go with its probe.
inline QStringList dialogTraces(const QString& installFolder)
{
    QStringList traces;
    for (const QString& entry : filesBelow(installFolder)) {
        const bool inWorkingFolder = entry.startsWith(QStringLiteral("tqcn/"));
        if (!inWorkingFolder || (entry.endsWith(u'/') && entry != u"tqcn/"))
            traces << entry;
    }
    return traces;
}

// A localization package as the server publishes it: lib/TQCore.jar, itself a real jar whose
// properties member names the new host build, and a language file.
struct Package
{
    QByteArray jar;
    QByteArray lang;
    QByteArray zip;
};

inline bool makePackage(const QString& folder, bool withCoreLibrary, Package* package)
{
    const QString jarFile = folder + QStringLiteral("/TQCore.jar");
    const QString zipFile = folder + QStringLiteral("/package.zip");
    const bool jarWritten =
        ZipMaker()
            .addFile(QStringLiteral("META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\r\n")
            .addFile(InstallPaths::propertiesMemberName(),
                     FakeInstallation::properties(kNewHostVersion, kNewHostBuild))
            .addFile(QStringLiteral("org/kestova/terraquill/Main.class"), QByteArray(4096, '\xfe'))
            .write(jarFile);
    if (!jarWritten)
        return false;
    package->jar = readAll(jarFile);
    // Large enough that a slow server needs several chunks for it.
    package->lang = "tq.menu.file=\xe6\x96\x87\xe4\xbb\xb6\n" + ZipMaker::textLikeBytes(120000, 7);
    ZipMaker zip;
    if (withCoreLibrary)
        zip.addFolder(QStringLiteral("lib")).addFile(QStringLiteral("lib/TQCore.jar"), package->jar);
    zip.addFolder(QStringLiteral("lang")).addFile(QStringLiteral("lang/zh_CN.properties"), package->lang);
    if (!zip.write(zipFile))
        return false;
    package->zip = readAll(zipFile);
    return !package->jar.isEmpty() && !package->zip.isEmpty();
}

struct ManifestValues
{
    QString ver = kVersion;
    QString build = kBuild;
    QString md5_1;
    QString md5_2;
    QString mcbbs = QStringLiteral("https://mirror-a.example/tqcn?from=mcbbs");
    QString jdm = QStringLiteral("https://mirror-b.example/9dm");
    QString sdm = QStringLiteral("https://mirror-c.example/3dm");
    QString stcn = QStringLiteral("https://mirror-d.example/steamcn");

    QByteArray text() const
    {
        const QString ini =
            QStringLiteral("[terraquill]\r\ngg=汉化更新测试\r\ntq_cn_ver=%1\r\ntq_cn_build=%2\r\n"
                           "tq_cn_md5_1=%3\r\ntq_cn_md5_2=%4\r\ncx_ver=1.0.3\r\n"
                           "cx_dl=http://127.0.0.1:9/tqcn-updater\r\n")
                .arg(ver, build, md5_1, md5_2) +
            QStringLiteral("mcbbs_dl=%1\r\n9dm_dl=%2\r\n3dm_dl=%3\r\nstcn_dl=%4\r\n")
                .arg(mcbbs, jdm, sdm, stcn);
        return ChineseCodePage::encode(ini);
    }
};

template <typename T> T* child(const QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Notes every text the progress label shows, each change once, for as long as it lives.
class ProgressSampler
{
public:
    ProgressSampler(const QWidget& dialog, QStringList& texts)
    {
        const QLabel* label = child<QLabel>(&dialog, "ProgressLabel");
        QObject::connect(&m_timer, &QTimer::timeout, label, [label, &texts] {
            if (texts.isEmpty() || texts.last() != label->text())
                texts << label->text();
        });
        m_timer.start(10);
    }

private:
    QTimer m_timer;
};

// Every caption of the download button ("text|on" or "text|off") and every progress text the
// dialog shows, in order, as it shows them: a phase shorter than any sampling interval is seen too.
class DialogPhases
{
public:
    explicit DialogPhases(Form3& dialog)
    {
        QObject::connect(
            &dialog, &Form3::captionChanged, &m_context, [this](const QString& caption, bool enabled) {
                const QString seen = caption + (enabled ? QStringLiteral("|on") : QStringLiteral("|off"));
                if (captions.isEmpty() || captions.last() != seen)
                    captions << seen;
            });
        QObject::connect(&dialog, &Form3::progressChanged, &m_context,
                         [this](const QString& text) { progress << text; });
        const QPushButton* command1 = dialog.findChild<QPushButton*>(QStringLiteral("Command1"));
        captions << command1->text() +
                        (command1->isEnabled() ? QStringLiteral("|on") : QStringLiteral("|off"));
    }

    QStringList captions;
    QStringList progress;

private:
    QObject m_context;
};

// TerraQuill stands in: a program that keeps the core library open, as the running game does,
// until this is destroyed.
class RunningTerraQuill
{
public:
    RunningTerraQuill(const QString& scratch, const QString& coreLibrary)
        : m_holding(scratch + QStringLiteral("/holding")), m_stop(scratch + QStringLiteral("/stop holding")),
          m_released(scratch + QStringLiteral("/released"))
    {
        m_started = StandInExtractor::startDetached(
            scratch + QStringLiteral("/holder-steps"),
            {QStringLiteral("hold ") + coreLibrary, QStringLiteral("touch ") + m_holding,
             QStringLiteral("waitfor ") + m_stop, QStringLiteral("release"),
             QStringLiteral("touch ") + m_released});
    }
    ~RunningTerraQuill()
    {
        stop();
        QElapsedTimer waited;
        waited.start();
        while (m_started && !QFileInfo::exists(m_released) && waited.elapsed() < 5000)
            QTest::qWait(20);
    }
    RunningTerraQuill(const RunningTerraQuill&) = delete;
    RunningTerraQuill& operator=(const RunningTerraQuill&) = delete;

    // Tells it to let the library go and end, without waiting for it.
    void stop() const
    {
        QFile stop(m_stop);
        if (stop.open(QIODevice::WriteOnly))
            stop.close();
    }

    // Whether it has the library open by now; waits for it a while.
    bool holds() const
    {
        QElapsedTimer waited;
        waited.start();
        while (m_started && !QFileInfo::exists(m_holding) && waited.elapsed() < 5000)
            QTest::qWait(20);
        return QFileInfo::exists(m_holding);
    }

private:
    QString m_holding;
    QString m_stop;
    QString m_released;
    bool m_started = false;
};

inline QPushButton* button(const Form3& dialog, const char* name)
{
    return child<QPushButton>(&dialog, name);
}

inline QTimer* timer(const Form3& dialog, const char* name)
{
    return child<QTimer>(&dialog, name);
}

// Empty when the dialog is in Ready, else what differs.
inline QString readyProblem(const Form3& dialog)
{
    QStringList problems;
    const QPushButton* command1 = button(dialog, "Command1");
    if (command1->text() != kReady)
        problems << QStringLiteral("Command1 reads \"%1\"").arg(command1->text());
    if (!command1->isEnabled())
        problems << QStringLiteral("Command1 disabled");
    if (timer(dialog, "Timer1")->isActive())
        problems << QStringLiteral("Timer1 on");
    if (timer(dialog, "Timer2")->isActive())
        problems << QStringLiteral("Timer2 on");
    return problems.join(QStringLiteral("; "));
}

struct Fixture
{
    FakeInstallation install;
    TestHttpServer server;
    QTemporaryDir scratch;
    StandInExtractor standIn{install.paths().extractorFile(), scratch.filePath(QStringLiteral("steps"))};
    Package package;
    ManifestValues manifest;
    bool serveManifest = true;
    std::unique_ptr<Form1> window;

    explicit Fixture(bool withCoreLibrary = true)
    {
        if (scratch.isValid() && makePackage(scratch.path(), withCoreLibrary, &package)) {
            manifest.md5_1 = md5Of(package.zip);
            manifest.md5_2 = md5Of(package.jar);
        }
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    QString packagePath() const
    {
        return QStringLiteral("/Download/%1/%2.zip").arg(manifest.ver, manifest.build);
    }
    QString packageFile() const { return install.paths().packageFile(manifest.ver, manifest.build); }
    QString installed(const QString& relative) const { return install.folder() + u'/' + relative; }

    enum class Wait
    {
        HostBuild, // the probe has shown the host build, and the manifest has been read (or asked for)
        Manifest,  // only the manifest: for cases in which the host build plays no part
    };

    // Loads the main window over an installation whose core library holds hostBuild, and waits
    // until it shows what the case needs.
    bool start(const QString& hostBuild = FakeInstallation::defaultBuild(), Wait wait = Wait::HostBuild)
    {
        if (!install.isValid() || package.zip.isEmpty() || !server.listen())
            return false;
        if (hostBuild != FakeInstallation::defaultBuild() &&
            !install.writeCoreLibrary(
                FakeInstallation::properties(FakeInstallation::defaultVersion(), hostBuild)))
            return false;
        if (serveManifest)
            server.serveBytes(QStringLiteral("/tq.ini"), manifest.text(), "text/plain");
        else
            server.serveStatus(QStringLiteral("/tq.ini"), 404);
        server.serveBytes(packagePath(), package.zip);
        qputenv("TQCN_UPDATE_URL", server.url(QStringLiteral("/")).toString().toUtf8());
        window = std::make_unique<Form1>(install.folder());
        if (!window->load())
            return false;
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            return false;
        return QTest::qWaitFor(
            [&] {
                return (wait == Wait::Manifest || window->records().get_build == hostBuild) &&
                       (serveManifest ? window->records().manifestRead
                                      : !server.requestsFor(QStringLiteral("/tq.ini")).isEmpty());
            },
            8000);
    }

    // The main window's own controls (the dialog has controls of the same names).
    template <typename T> T* mainControl(const char* frame, const char* name) const
    {
        const auto* box =
            window->findChild<QGroupBox*>(QString::fromLatin1(frame), Qt::FindDirectChildrenOnly);
        return box ? box->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly) : nullptr;
    }
    QTimer* mainTimer(const char* name) const
    {
        return window->findChild<QTimer*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    }

    // Clicks "更新汉化" and runs script inside the modal dialog. Whatever the script leaves open is
    // closed afterwards, so a failed check never leaves the test stuck in the modal loop. True
    // when the dialog opened, the script ran and no check failed.
    bool withDialog(const std::function<void(Form3&)>& script)
    {
        QPushButton* open = mainControl<QPushButton>("Frame2", "Command2");
        if (!open)
            return false;
        bool ran = false;
        // Ends with this call: a dialog that never opened leaves no script behind.
        const QObject context;
        QTimer::singleShot(0, &context, [&] {
            Form3* dialog = window->findChild<Form3*>();
            if (!dialog || !dialog->isVisible())
                return;
            ran = true;
            script(*dialog);
            if (dialog->isVisible())
                dialog->reject();
        });
        QTest::mouseClick(open, Qt::LeftButton);
        return ran && !QTest::currentTestFailed();
    }

    qsizetype downloadRequests() const
    {
        qsizetype count = 0;
        for (const TestHttpServer::Request& request : server.requests())
            count += request.path.startsWith(QStringLiteral("/Download")) && request.method != "HEAD" ? 1 : 0;
        return count;
    }

    // Puts the stand-in extractor in the place of the written-out one: it records each start in
    // a log and then runs the real extractor with the same arguments.
    bool logExtractorStarts()
    {
        return standIn.moveRealAside(realExtractor()) &&
               standIn.install({QStringLiteral("log ") + scratch.filePath(QStringLiteral("starts.log")),
                                QStringLiteral("run ") + realExtractor()});
    }
    // Puts the stand-in extractor in the place of the written-out one: it runs the real extractor,
    // then lingers for delayMs before it exits with the real one's exit code; the file "ended" in
    // the scratch folder appears just before that exit.
    bool delayExtractorExit(int delayMs)
    {
        return standIn.moveRealAside(realExtractor()) &&
               standIn.install({QStringLiteral("run ") + realExtractor(),
                                QStringLiteral("sleep ") + QString::number(delayMs),
                                QStringLiteral("touch ") + endedMarker()});
    }
    QString realExtractor() const { return scratch.filePath(QStringLiteral("real-extractor.exe")); }
    QString endedMarker() const { return scratch.filePath(QStringLiteral("ended")); }

    QStringList extractorStartsFor(const QString& archive) const
    {
        QStringList starts;
        const QString log = QString::fromUtf8(readAll(scratch.filePath(QStringLiteral("starts.log"))));
        for (const QString& line : log.split(u'\n', Qt::SkipEmptyParts)) {
            if (line.contains(archive))
                starts << line;
        }
        return starts;
    }
};

} // namespace UpdateDialogTest
