/*
 * Runs the download dialog against a local HTTP server and drives its windows as a user would:
 * typing a name, pressing buttons, reading labels. A typical case registers a reply on the server,
 * calls start(), answers the save dialog through saveAs(), then waits for the closing message and
 * for the dialog object to delete itself. Waiting goes through Qt Test's event-loop helpers,
 * because start() returns while its windows are still open. The server, target folder and parent
 * window are new for each case, while the home folder, the download folder and the run-only
 * settings are shared by the whole run.
 */
#include "platform/FileDownloadDialog.h"
#include "platform/RunOnlySettings.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <optional>

namespace {

#ifdef Q_OS_WIN
// What Qt's dialogs keep for the account, where Windows keeps it.
QVariantMap qtRegistrySettings()
{
    const QSettings native(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("QtProject"));
    QVariantMap values;
    // allKeys() also lists keys in nested groups, as "group/key", so the whole tree ends up in one
    // flat map and two snapshots can be compared with a plain ==.
    for (const QString& key : native.allKeys())
        values.insert(key, native.value(key));
    return values;
}
#endif

// Makes a body in which lost, repeated or swapped blocks show up. 131 is odd, so i * 131 alone
// would repeat every 256 bytes; the i / 251 term shifts each repeat. Byte 0 is 0, while byte 256
// is (33536 + 1) & 0xff = 1.
QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

// A file that can't be opened reads as empty, so comparing the result with a non-empty body also
// fails when the file is missing.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hidden and system files are listed too, so that a leftover partial file can't escape the "no
// file" checks by its attributes. A folder that doesn't exist gives an empty list.
QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Returns the save dialog once it is the active modal window and visible, or null after 5 seconds.
// A message box in front fails the cast and the wait goes on. The caller doesn't own the dialog.
QFileDialog* waitForSaveDialog()
{
    QFileDialog* dialog = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            return dialog && dialog->isVisible();
        },
        5000);
    return shown ? dialog : nullptr;
}

// Looks through all top-level windows and matches the object name as well as the type, so another
// progress dialog isn't taken for the download's. Gives null after 5 seconds, so callers check the
// result before using it.
QProgressDialog* waitForProgressDialog()
{
    QProgressDialog* found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* progress = qobject_cast<QProgressDialog*>(widget);
                if (progress && progress->isVisible() &&
                    progress->objectName() == QLatin1String(FileDownloadDialog::progressDialogName))
                    found = progress;
            }
            return found != nullptr;
        },
        5000);
    return shown ? found : nullptr;
}

// Counts hidden file dialogs as well: a closed dialog still exists until its deferred deletion has
// run. Callers expecting it to go therefore retry this check instead of asking once.
bool anyFileDialogExists()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QFileDialog*>(widget))
            return true;
    }
    return false;
}

// Types the path into the file name box, as a user would, and presses the save button.
void saveAs(QFileDialog* dialog, const QString& path)
{
    // "fileNameEdit" and "buttonBox" are object names inside Qt's own file dialog. A native system
    // dialog has no such child widgets, so this helper works only with the Qt one.
    auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(nameEdit);
    // An empty path leaves the proposed name in the box, which is how a case accepts the default.
    if (!path.isEmpty())
        nameEdit->setText(path);
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    QPushButton* save = buttons->button(QDialogButtonBox::Save);
    QVERIFY(save);
    QCOMPARE(save->text(), QStringLiteral("保存"));
    QVERIFY(save->isEnabled());
    QTest::mouseClick(save, Qt::LeftButton);
}

} // namespace

// Qt Test runs the slots in the order they are declared, calling init() and cleanup() around each
// one and around each data row. A slot ending in _data supplies the rows for the slot of the same
// name.
class TestFileDownloadDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void savesToDownloadFolderUnderDefaultName();
    void showsProgressAndSavesWhereChosen();
    void cancelDuringDownloadLeavesNoFileAndNoMessage();
    void cancelAfterTheFileIsSavedReportsIt();
    void cancellingSaveDialogStartsNothing();
    void defaultFileNameIsLastPathSegment_data();
    void defaultFileNameIsLastPathSegment();
    void acceptsWhatABrowserAccepts_data();
    void acceptsWhatABrowserAccepts();
    void refusesNonWebAddress_data();
    void refusesNonWebAddress();
    void reportsFailureAndLeavesNoFile_data();
    void reportsFailureAndLeavesNoFile();
    // Last: it ends the run's settings folder.
    void keepsNothingBetweenRuns();

private:
    // Declared before m_settings and so destroyed after it: the home folder outlives the settings
    // object.
    QTemporaryDir m_home;
    // Optional, so that it can be built after the environment is set, and ended by hand in the
    // last case to see what its end leaves behind.
    std::optional<RunOnlySettings> m_settings;
    QString m_downloads;
    QStringList m_downloadsBefore; // the player's own files there, never touched
#ifdef Q_OS_WIN
    QVariantMap m_registryBeforeRun;
#endif
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QWidget> m_window;
};

void TestFileDownloadDialog::initTestCase()
{
    // A home of our own, so that the user's download folder is one the test controls.
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // On systems with XDG folders, Qt looks here for user-dirs.dirs. The new home has none, so the
    // download location falls back to Downloads under HOME, the path used below.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
#ifdef Q_OS_WIN
    // The download folder is a known folder of the account there, which no variable moves.
    m_downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
#else
    m_downloads = m_home.filePath(QStringLiteral("Downloads"));
#endif
    // mkpath() also succeeds when the folder is already there, as it may be for a real account.
    QVERIFY(QDir().mkpath(m_downloads));
    m_downloadsBefore = filesIn(m_downloads);
#ifdef Q_OS_WIN
    // Must come before m_settings is built: the last case compares the registry with this snapshot
    // after the settings object has ended.
    m_registryBeforeRun = qtRegistrySettings();
#endif
    // As the updater does at start.
    m_settings.emplace();
    QVERIFY(m_settings->isValid());
}

// Gives each case its own server, target folder and visible parent window. Assigning m_dir also
// deletes the previous case's folder with its contents, so folder listings start out empty.
void TestFileDownloadDialog::init()
{
    m_server = std::make_unique<TestHttpServer>();
    QVERIFY(m_server->listen());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = std::make_unique<QWidget>();
    m_window->resize(400, 300);
    m_window->show();
}

// Runs after failed cases too. The window goes first, taking its child objects with it while the
// server still exists. Then the files that weren't in the download folder at the start are
// removed, so a later case again finds the listing it compares with.
void TestFileDownloadDialog::cleanup()
{
    m_window.reset();
    m_server.reset();
    for (const QString& name : filesIn(m_downloads)) {
        if (!m_downloadsBefore.contains(name))
            QFile::remove(QDir(m_downloads).filePath(name));
    }
}

void TestFileDownloadDialog::savesToDownloadFolderUnderDefaultName()
{
    const QByteArray body = patternBytes(200 * 1024);
    m_server->serveBytes(QStringLiteral("/files/tqcn-updater-1.1.0.exe"), body);
    ModalAnswerer answerer;

    // A QPointer turns null when the object is destroyed, which lets the case observe at its end
    // that the dialog has deleted itself.
    QPointer<FileDownloadDialog> dialog = FileDownloadDialog::start(
        m_window.get(),
        m_server->url(QStringLiteral("/files/tqcn-updater-1.1.0.exe?from=manifest")).toString());

    // start() has returned while the user is still choosing: nothing is fetched yet.
    QVERIFY(dialog);
    QCOMPARE(m_server->requests().size(), 0);
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);
    QCOMPARE(saveDialog->windowTitle(), QStringLiteral("保存文件"));
    // Canonical paths are compared because a temporary folder may be reached through a symbolic
    // link, giving two spellings of one place.
    QCOMPARE(QDir(saveDialog->directory()).canonicalPath(), QDir(m_downloads).canonicalPath());
    QCOMPARE(saveDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
             QStringLiteral("tqcn-updater-1.1.0.exe"));
    saveAs(saveDialog, {});

    QTRY_COMPARE_WITH_TIMEOUT(answerer.texts().size(), 1, 10000);
    const QString saved = QDir(m_downloads).filePath(QStringLiteral("tqcn-updater-1.1.0.exe"));
    QCOMPARE(answerer.texts().first(), QStringLiteral("下载完成：%1").arg(QDir::toNativeSeparators(saved)));
    QVERIFY(readFile(saved) == body);
#ifndef Q_OS_WIN // there a program is one by its name
    // An ordinary file is saved as it comes: not marked executable.
    QVERIFY(!(QFile::permissions(saved) & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));
#endif
    QCOMPARE(m_server->requests().size(), 1);
    // The query is left out of the proposed file name but still has to reach the server.
    QCOMPARE(m_server->requests().first().query, QStringLiteral("from=manifest"));
    QTRY_VERIFY(dialog.isNull());
}

void TestFileDownloadDialog::showsProgressAndSavesWhereChosen()
{
    // 256 * 1024 bytes is exactly the "256.0 KB" total that the pattern below demands, so the two
    // have to be changed together.
    const QByteArray body = patternBytes(256 * 1024);
    m_server->serveSlow(QStringLiteral("/update"), body, 16 * 1024, 80);
    ModalAnswerer answerer;
    const QString target = m_dir->filePath(QStringLiteral("chosen-name.exe"));

    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), m_server->url(QStringLiteral("/update")).toString());
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);
    saveAs(saveDialog, target);

    QProgressDialog* progress = waitForProgressDialog();
    QVERIFY(progress);
    QVERIFY(progress->windowTitle().contains(QStringLiteral("正在下载")));
    auto* cancel = progress->findChild<QPushButton*>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("取消"));
    auto* label = progress->findChild<QLabel*>();
    QVERIFY(label);
    QTRY_VERIFY_WITH_TIMEOUT(label->text().contains(QStringLiteral("已下载")) && label->text().contains(u'%'),
                             5000);
    // Speed and time left follow once the download has run for a moment.
    const QRegularExpression full(
        QStringLiteral("^已下载 \\d+\\.\\d KB / 256\\.0 KB（\\d{1,3}%） · \\d+\\.\\d KB/s · 剩余 \\d+ 秒$"));
    // One label text has to match as a whole, for example "已下载 64.0 KB / 256.0 KB（25%） · 200.0
    // KB/s · 剩余 1 秒". The pattern takes amounts and speed only in KB with one decimal. On failure
    // the last text seen is printed.
    QTRY_VERIFY2_WITH_TIMEOUT(full.match(label->text()).hasMatch(), qPrintable(label->text()), 5000);

    QTRY_COMPARE_WITH_TIMEOUT(answerer.texts().size(), 1, 10000);
    QCOMPARE(answerer.texts().first(), QStringLiteral("下载完成：%1").arg(QDir::toNativeSeparators(target)));
    QVERIFY(readFile(target) == body);
    // The exact listing also proves that no partial file stayed beside the finished one.
    QCOMPARE(filesIn(m_dir->path()), QStringList{QStringLiteral("chosen-name.exe")});
    QTRY_VERIFY(dialog.isNull());
}

void TestFileDownloadDialog::cancelDuringDownloadLeavesNoFileAndNoMessage()
{
    m_server->serveSlow(QStringLiteral("/big.exe"), patternBytes(512 * 1024), 4 * 1024, 100);
    ModalAnswerer answerer;
    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), m_server->url(QStringLiteral("/big.exe")).toString());
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);
    saveAs(saveDialog, m_dir->filePath(QStringLiteral("big.exe")));
    QProgressDialog* progress = waitForProgressDialog();
    QVERIFY(progress);
    // Waits until the request has reached the server, so that the click below interrupts a
    // transfer under way and not one that has yet to begin.
    QTRY_COMPARE(m_server->requests().size(), 1);

    QTest::mouseClick(progress->findChild<QPushButton*>(), Qt::LeftButton);

    QTRY_VERIFY(dialog.isNull());
    QCOMPARE(filesIn(m_dir->path()), QStringList());
    QTRY_COMPARE(m_server->openConnections(), 0);
    // An absence can't be waited for, so the event loop runs a little longer to give a late
    // message the chance to appear before the list is checked.
    QTest::qWait(100);
    QCOMPARE(answerer.texts(), QStringList());
}

// "取消" pressed when the last bytes have arrived: the file may already be in place (replacing
// whatever was there), and then the user has to hear of it.
void TestFileDownloadDialog::cancelAfterTheFileIsSavedReportsIt()
{
    const QByteArray body = patternBytes(64 * 1024);
    m_server->serveSlow(QStringLiteral("/late.exe"), body, 16 * 1024, 100);
    const QString target = m_dir->filePath(QStringLiteral("late.exe"));
    ModalAnswerer answerer;
    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), m_server->url(QStringLiteral("/late.exe")).toString());
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);
    saveAs(saveDialog, target);
    QProgressDialog* progress = waitForProgressDialog();
    QVERIFY(progress);
    auto* bar = progress->findChild<QProgressBar*>();
    QVERIFY(bar);
    auto* cancel = progress->findChild<QPushButton*>();
    QVERIFY(cancel);

    bool pressed = false;
    // The handler runs directly inside the bar's setValue(), on the test's own thread, so no other
    // GUI event is handled while it waits. A maximum of 0 is Qt's busy indicator with no known
    // total, where value and maximum can be equal without the download being complete.
    connect(bar, &QProgressBar::valueChanged, this, [&](int value) {
        if (pressed || value != bar->maximum() || bar->maximum() == 0)
            return;
        // All bytes are in: hold this thread until the download has put the file in place, as a
        // busy machine might, then press "取消".
        QElapsedTimer waited;
        waited.start();
        while (!QFileInfo::exists(target) && waited.elapsed() < 5000)
            QThread::msleep(5);
        // Set before the click, because the click may change the bar again and re-enter this
        // handler; the flag keeps it to one press.
        pressed = true;
        QTest::mouseClick(cancel, Qt::LeftButton);
    });

    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
    // Without this check an ordinary finished download would pass the case even if "取消" had never
    // been pressed.
    QVERIFY(pressed);
    QVERIFY(readFile(target) == body);
    // Comparing the whole list demands exactly one message: success is reported, and no second
    // text about the cancelling follows.
    QCOMPARE(answerer.texts(),
             QStringList{QStringLiteral("下载完成：%1").arg(QDir::toNativeSeparators(target))});
}

void TestFileDownloadDialog::cancellingSaveDialogStartsNothing()
{
    m_server->serveBytes(QStringLiteral("/x.exe"), "content");
    ModalAnswerer answerer;
    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), m_server->url(QStringLiteral("/x.exe")).toString());
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);

    QPushButton* cancel = saveDialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
                              ->button(QDialogButtonBox::Cancel);
    QCOMPARE(cancel->text(), QStringLiteral("取消"));
    QTest::mouseClick(cancel, Qt::LeftButton);

    QTRY_VERIFY(dialog.isNull());
    QTRY_VERIFY(!anyFileDialogExists());
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(answerer.texts(), QStringList());
    // Compares with the listing taken at the start of the run, which relies on cleanup() having
    // removed what earlier cases saved.
    QCOMPARE(filesIn(m_downloads), m_downloadsBefore);
}

void TestFileDownloadDialog::defaultFileNameIsLastPathSegment_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    const QString fallback = QStringLiteral("tqcn-updater-download");
    QTest::newRow("file") << QStringLiteral("http://dl.example.net/tq/tqcn-updater-1.1.0.exe")
                          << QStringLiteral("tqcn-updater-1.1.0.exe");
    QTest::newRow("query ignored") << QStringLiteral("https://dl.example.net/get/updater.zip?id=7&t=1")
                                   << QStringLiteral("updater.zip");
    // The six encoded bytes are the UTF-8 form of two characters; the proposed name has to show
    // the characters, not the escapes.
    QTest::newRow("percent-encoded") << QStringLiteral("http://dl.example.net/%E6%B1%89%E5%8C%96.zip")
                                     << QStringLiteral("汉化.zip");
    // A path ending in a slash has an empty last segment, so the fallback name is used, as it is
    // for an address without a path.
    QTest::newRow("folder") << QStringLiteral("http://dl.example.net/tq/") << fallback;
    QTest::newRow("host only") << QStringLiteral("http://dl.example.net") << fallback;
}

void TestFileDownloadDialog::defaultFileNameIsLastPathSegment()
{
    QFETCH(QString, address);
    QFETCH(QString, expected);
    QCOMPARE(FileDownloadDialog::defaultFileName(QUrl(address)), expected);
}

// Addresses that a browser's address bar takes: they are percent-encoded, not refused.
void TestFileDownloadDialog::acceptsWhatABrowserAccepts_data()
{
    // "written" is appended to the server's address as typed, "servedPath" is the decoded path
    // under which the server knows the file, and "savedName" is what the save dialog proposes.
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("servedPath");
    QTest::addColumn<QString>("savedName");
    QTest::newRow("blank") << QStringLiteral("/dl/tqcn updater.exe") << QStringLiteral("/dl/tqcn updater.exe")
                           << QStringLiteral("tqcn updater.exe");
    QTest::newRow("bar") << QStringLiteral("/dl/tqcn|updater") << QStringLiteral("/dl/tqcn|updater")
                         << QStringLiteral("tqcn|updater");
    QTest::newRow("braces") << QStringLiteral("/dl/{1.1.0}/tqcn-updater")
                            << QStringLiteral("/dl/{1.1.0}/tqcn-updater") << QStringLiteral("tqcn-updater");
    QTest::newRow("Chinese") << QStringLiteral("/下载/汉化更新程序") << QStringLiteral("/下载/汉化更新程序")
                             << QStringLiteral("汉化更新程序");
    // Blanks at the end are dropped, whereas the blank inside the name in the first row is kept.
    QTest::newRow("blanks around it") << QStringLiteral("/dl/tqcn-updater  ")
                                      << QStringLiteral("/dl/tqcn-updater") << QStringLiteral("tqcn-updater");
    // An existing escape stays one: %20 arrives as a blank and must not be encoded again to %2520.
    QTest::newRow("already encoded") << QStringLiteral("/dl/tqcn%20updater")
                                     << QStringLiteral("/dl/tqcn updater") << QStringLiteral("tqcn updater");
}

void TestFileDownloadDialog::acceptsWhatABrowserAccepts()
{
    QFETCH(QString, written);
    QFETCH(QString, servedPath);
    QFETCH(QString, savedName);
    const QByteArray body = "#!/bin/sh\necho new updater\n";
    m_server->serveBytes(servedPath, body);
    ModalAnswerer answerer;
    // Joined as plain text and not through QUrl, so that start() receives the characters exactly
    // as the row spells them.
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()) + written;

    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), address, FileDownloadDialog::Saving::Program);
    // If start() refuses the address, the texts of its messages are printed as the reason for the
    // failure.
    QVERIFY2(dialog, qPrintable(answerer.texts().join(u'|')));
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);
    QCOMPARE(saveDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), savedName);
    // Saved under a plain name, because a proposed one such as "tqcn|updater" isn't a valid file
    // name on every platform.
    const QString target = m_dir->filePath(QStringLiteral("saved-updater"));
    saveAs(saveDialog, target);

    QTRY_COMPARE_WITH_TIMEOUT(answerer.texts().size(), 1, 10000);
    QCOMPARE(answerer.texts().first(), QStringLiteral("下载完成：%1").arg(QDir::toNativeSeparators(target)));
    QCOMPARE(m_server->requestsFor(servedPath).size(), 1);
    QVERIFY(readFile(target) == body);
#ifndef Q_OS_WIN // there a program is one by its name
    // The new updater can be started as it is.
    const QFile::Permissions permissions = QFile::permissions(target);
    QVERIFY(permissions & QFile::ExeOwner);
    // Group and others may execute the file exactly when they may read it, so the user's umask is
    // respected: rw-r--r-- has to become rwxr-xr-x, and rw------- becomes rwx------.
    QCOMPARE(bool(permissions & QFile::ExeGroup), bool(permissions & QFile::ReadGroup));
    QCOMPARE(bool(permissions & QFile::ExeOther), bool(permissions & QFile::ReadOther));
#endif
    QTRY_VERIFY(dialog.isNull());
}

// A save, and a save dialog cancelled, leave nothing in the user's settings; what Qt's dialog
// remembered for the run goes with the run.
void TestFileDownloadDialog::keepsNothingBetweenRuns()
{
    const QString userConfig = m_home.filePath(QStringLiteral(".config"));
    const QString before =
        QDir(userConfig).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u'|');
#ifdef Q_OS_WIN
    // Emptied, so that what the dialogs write shows even when it equals what was there.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("QtProject")).clear();
#endif
    m_server->serveBytes(QStringLiteral("/u.exe"), "content");
    ModalAnswerer answerer;
    // The first round saves and the second rejects the dialog, since either way of closing could
    // write settings.
    for (const bool save : {true, false}) {
        QPointer<FileDownloadDialog> dialog =
            FileDownloadDialog::start(m_window.get(), m_server->url(QStringLiteral("/u.exe")).toString());
        QFileDialog* saveDialog = waitForSaveDialog();
        QVERIFY(saveDialog);
        if (save)
            saveAs(saveDialog, m_dir->filePath(QStringLiteral("u.exe")));
        else
            saveDialog->reject();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 10000);
        QTRY_VERIFY(!anyFileDialogExists());
    }
    // Only the round that saved reports anything.
    QCOMPARE(answerer.texts().size(), 1);
    QCOMPARE(QDir(userConfig).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u'|'),
             before);
    // The listing comparison alone would miss a settings file written by an earlier case, as it
    // would be in both listings. These names are therefore looked for directly.
    for (const QString& name : {QStringLiteral("QtProject.conf"), QStringLiteral("QtProject.ini")})
        QVERIFY(!QFileInfo::exists(QDir(userConfig).filePath(name)));

#ifdef Q_OS_WIN
    // The dialog did write its history, into the registry, which is put back as it was before the
    // run (the earlier cases' dialogs wrote there too) when the run ends.
    QVERIFY(!qtRegistrySettings().isEmpty());
    // Ends the settings object now, not at destruction, so that its effect on the registry can be
    // checked. m_settings is empty from here on.
    m_settings.reset();
    QCOMPARE(qtRegistrySettings(), m_registryBeforeRun);
#else
    // The dialog did write its history, into this run's own folder, which goes when the run ends.
    const QString runFolder = m_settings->folder();
    QVERIFY(!QDir(runFolder).isEmpty(QDir::Files | QDir::NoDotAndDotDot));
    m_settings.reset();
    QVERIFY(!QFileInfo::exists(runFolder));
#endif
}

void TestFileDownloadDialog::refusesNonWebAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/tqcn-updater.exe");
    QTest::newRow("file") << QStringLiteral("file:///tmp/tqcn-updater.exe");
    // QUrl takes the drive letter for a scheme, so this parses as an address with scheme "c" and
    // has to be refused for not being a web one.
    QTest::newRow("windows path") << QStringLiteral("C:\\TerraQuill\\tqcn-updater.exe");
    QTest::newRow("words") << QStringLiteral("正在获取版本...");
    // The scheme is right here but the host is empty, so checking the scheme alone would not be
    // enough.
    QTest::newRow("no host") << QStringLiteral("http:///tqcn-updater");
    QTest::newRow("script") << QStringLiteral("javascript:alert(1)");
}

void TestFileDownloadDialog::refusesNonWebAddress()
{
    QFETCH(QString, address);
    ModalAnswerer answerer;

    FileDownloadDialog* dialog = FileDownloadDialog::start(m_window.get(), address);

    QVERIFY(dialog == nullptr);
    // Checked without waiting: the refusal has to be shown and answered before start() returns,
    // unlike the later messages of a running download.
    QCOMPARE(answerer.texts().size(), 1);
    QVERIFY2(answerer.texts().first().contains(QStringLiteral("不是 http 或 https 网址")),
             qPrintable(answerer.texts().first()));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::NoIcon);
    QVERIFY(!anyFileDialogExists());
    // A refused address must not leave a dialog object behind as a child of the window.
    QVERIFY(m_window->findChildren<FileDownloadDialog*>().isEmpty());
}

void TestFileDownloadDialog::reportsFailureAndLeavesNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedReason");
    QTest::newRow("404") << QStringLiteral("404") << QStringLiteral("服务器上没有这个文件");
    // The server is given 4000 bytes of content along with the figure 90000, and the result has to
    // be reported as incomplete instead of being kept as a short file.
    QTest::newRow("truncated") << QStringLiteral("truncated") << QStringLiteral("下载不完整");
}

void TestFileDownloadDialog::reportsFailureAndLeavesNoFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedReason);
    const QString path = QStringLiteral("/tqcn-updater-1.1.0.exe");
    if (kind == u"404")
        m_server->serveStatus(path, 404);
    else
        m_server->serveTruncated(path, patternBytes(4000), 90000);
    ModalAnswerer answerer;
    QPointer<FileDownloadDialog> dialog =
        FileDownloadDialog::start(m_window.get(), m_server->url(path).toString());
    QFileDialog* saveDialog = waitForSaveDialog();
    QVERIFY(saveDialog);

    saveAs(saveDialog, m_dir->filePath(QStringLiteral("tqcn-updater-1.1.0.exe")));

    QTRY_COMPARE_WITH_TIMEOUT(answerer.texts().size(), 1, 10000);
    const QString text = answerer.texts().first();
    // Both the general prefix and the particular reason are required, so a failure reported for
    // the wrong cause doesn't pass.
    QVERIFY2(text.startsWith(QStringLiteral("下载失败：")) && text.contains(expectedReason),
             qPrintable(text));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QCOMPARE(filesIn(m_dir->path()), QStringList());
    QTRY_VERIFY(dialog.isNull());
}

// The class with Q_OBJECT is defined in this .cpp, so its generated moc code is included below,
// where the full class definition is already known.
TQCN_TEST_MAIN(TestFileDownloadDialog)
#include "tst_filedownloaddialog.moc"
