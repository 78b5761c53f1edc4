/*
 * Connects the dialogs with the extractor's classes and puts their outcomes into words for the
 * player. The result of an install or a restore is read back from the text of a report, by
 * failureFromReport() and restoreResultFromReport(). A recovery runs inside this process instead,
 * through recover(), and afterRecovery() turns its outcome into the same Failure values. The
 * message functions only build text from those values, so what they promise about the game files
 * is right only if the mapping before them is.
 */
#include "install/SafeInstall.h"

#include "core/AppInfo.h"
#include "core/InstallPaths.h"
#include "core/UpdateLog.h"
#include "extract/tool/StagedInstall.h"

#include <QDir>
#include <QStringList>
#include <QThread>

#include <memory>
#include <sstream>

namespace SafeInstall {

namespace {

using tqcn_extract::StagedInstall;

// The path as UTF-8, with doubled separators and "." or ".." parts resolved first.
std::string local(const QString& path)
{
    return QDir::cleanPath(path).toStdString();
}

// The extractor's classes report to a stream; each of their lines becomes a log line.
class LoggedRun
{
public:
    explicit LoggedRun(const InstallPaths& paths)
        : m_log(paths.logFile()),
          m_install(local(paths.installFolder()), local(paths.workingFolder()), m_stream)
    {}
    // Logs what was reported since the last write(). restoreCounts() writes nothing itself and
    // relies on this.
    ~LoggedRun() { flush(); }
    LoggedRun(const LoggedRun&) = delete;
    LoggedRun& operator=(const LoggedRun&) = delete;

    StagedInstall& install() { return m_install; }
    void write(const QString& line) const
    {
        // The extractor's lines go first, so that the log shows them before the conclusion drawn
        // from them.
        flush();
        m_log.write(line);
    }

private:
    void flush() const
    {
        // Empty lines are dropped: "a\n\nb\n" becomes two log lines. Text without a line end yet
        // is logged as a line of its own.
        const QStringList lines = QString::fromStdString(m_stream.str()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString& line : lines)
            m_log.write(line);
        // Emptied, or the next flush would log the same lines again.
        m_stream.str({});
    }

    UpdateLog m_log;
    // Declared before m_install, which holds on to it: members are built in this order and
    // destroyed in reverse, so the stream outlives its user. It is mutable because the const
    // write() empties it.
    mutable std::ostringstream m_stream;
    StagedInstall m_install;
};

Failure fromResult(StagedInstall::Result result)
{
    switch (result) {
    case StagedInstall::Result::Installed:
        return Failure::None;
    case StagedInstall::Result::Damaged:
        return Failure::Damaged;
    case StagedInstall::Result::InUse:
        return Failure::InUse;
    case StagedInstall::Result::DiskFull:
        return Failure::DiskFull;
    case StagedInstall::Result::Busy:
        return Failure::Busy;
    case StagedInstall::Result::Unfinished:
        return Failure::Unfinished;
    case StagedInstall::Result::BackupUnreadable:
        return Failure::BackupUnreadable;
    // The message for Other says that nothing was changed, so a new Result that can leave files
    // half replaced needs a case of its own, here and in the list of failureFromReport().
    default:
        return Failure::Other;
    }
}

// Shared by the install and the restore messages, which put their own first sentence before it.
QString unsettledText()
{
    return QStringLiteral("游戏文件暂时可能是新旧文件的混合。更新程序下次启动时会自动完成或撤销这次改动。"
                          "\r\n\r\n请关闭TerraQuill和可能占用游戏文件的程序（如杀毒软件），"
                          "确认磁盘有空闲空间，然后重新启动本程序。");
}

RestoreCounts fromCounts(const tqcn_extract::BackupStore::RestoreCounts& counts)
{
    QStringList kept;
    for (const std::string& path : counts.kept)
        kept << QString::fromStdString(path);
    QStringList changed;
    for (const std::string& path : counts.changed)
        changed << QString::fromStdString(path);
    // Filled by position: the three numbers have to stay in the order of the fields, and swapping
    // two of them would still compile.
    return {static_cast<int>(counts.putBack), static_cast<int>(counts.removed),
            static_cast<int>(counts.leftAlone), kept, changed};
}

// The first few files of a list, one a line, and how many more there are.
QString someFiles(const QStringList& files)
{
    constexpr int shown = 5;
    QString text;
    for (int i = 0; i < files.size() && i < shown; ++i)
        text += QStringLiteral("\r\n  ") + QDir::toNativeSeparators(files[i]);
    // With 7 files, five are listed and this line says that there are 2 more.
    if (files.size() > shown)
        text += QStringLiteral("\r\n  ……另有 %1 个").arg(files.size() - shown);
    return text;
}

} // namespace

Failure failureFromReport(const QString& report)
{
    const QString prefix = QString::fromLatin1(StagedInstall::resultPrefix);
    // The last result line counts; earlier ones are passed over. A report without any, as from a
    // run that died, gives Other.
    const qsizetype at = report.lastIndexOf(prefix);
    if (at < 0)
        return Failure::Other;
    // The word ends at the line break, and trimmed() also takes off a carriage return before it.
    const QString word = report.mid(at + prefix.size()).section(u'\n', 0, 0).trimmed();
    // Each candidate is compared through resultName(), so the words themselves are not repeated
    // here. A Result left out of this list reads as Other, even if fromResult() knows it.
    for (const auto result :
         {StagedInstall::Result::Installed, StagedInstall::Result::Damaged, StagedInstall::Result::InUse,
          StagedInstall::Result::DiskFull, StagedInstall::Result::Busy, StagedInstall::Result::Unfinished,
          StagedInstall::Result::BackupUnreadable}) {
        if (word == QLatin1String(StagedInstall::resultName(result)))
            return fromResult(result);
    }
    return Failure::Other;
}

// Apart from Undone, Unfinished and Unsettled, each text says that the game files are untouched,
// so a Failure must not be passed here under another name.
QString failureMessage(Failure failure)
{
    QString text;
    switch (failure) {
    case Failure::Damaged:
        // The package passed its digest before it was extracted: the server's copy is bad.
        text = QStringLiteral("服务器上的汉化包已损坏，无法安装。游戏文件没有任何改动。\r\n\r\n"
                              "请使用下方的手动载点下载，或加入交流QQ群 %1 告诉我们。")
                   .arg(AppInfo::supportGroupNumber());
        break;
    case Failure::InUse:
        text =
            QStringLiteral("有游戏文件正被其他程序使用或无权修改，安装已取消。游戏文件没有任何改动。\r\n\r\n"
                           "请关闭TerraQuill后重试。");
        break;
    case Failure::DiskFull:
        text = QStringLiteral("磁盘空间不足，安装已取消。游戏文件没有任何改动。\r\n\r\n"
                              "请清理磁盘空间后重试。");
        break;
    case Failure::Busy:
        text = QStringLiteral(
            "另一个更新程序正在使用这个TerraQuill文件夹，本次安装没有进行。游戏文件没有任何改动。"
            "\r\n\r\n请关闭另一个更新程序后重试。");
        break;
    case Failure::BackupUnreadable:
        text = QStringLiteral("汉化更新程序保存的原版文件备份记录已损坏，无法确认哪些是游戏的原版文件，"
                              "安装已停止。游戏文件没有任何改动。\r\n\r\n"
                              "损坏的备份已连同其中的原版文件移到 tqcn\\set-aside 文件夹保存。"
                              "再次点击安装会重新备份当前的游戏文件；如需先恢复原版，"
                              "请用游戏平台的“验证游戏文件完整性”功能修复。");
        break;
    // Undone and Unsettled do not come from a report but from afterRecovery().
    case Failure::Undone:
        text = QStringLiteral("汉化安装中途出错，已撤销全部改动，游戏文件与安装前相同。\r\n\r\n"
                              "请关闭TerraQuill和可能占用游戏文件的程序（如杀毒软件）后重试。");
        break;
    // Both may leave old and new files side by side, so the text sends the player to a restart,
    // where the recovery runs.
    case Failure::Unfinished:
    case Failure::Unsettled:
        text = QStringLiteral("汉化安装没有完成。") + unsettledText();
        break;
    // None gets the text of a failure too: success has to be told apart before this is called.
    case Failure::None:
    case Failure::Other:
        text = QStringLiteral("汉化安装失败，游戏文件没有任何改动。\r\n\r\n请重试，或使用下方的手动载点。");
        break;
    }
    return text;
}

bool hasBackup(const InstallPaths& paths)
{
    tqcn_extract::BackupStore store({local(paths.workingFolder())}, local(paths.installFolder()));
    // A record that cannot be loaded counts as no backup, and so does one that loads but lists
    // nothing.
    return store.load() == tqcn_extract::BackupStore::Load::Loaded && !store.empty();
}

RestoreCounts restoreCounts(const InstallPaths& paths)
{
    // Used for its log as well: what StagedInstall reports while counting is written when this
    // goes out of scope.
    LoggedRun run(paths);
    return fromCounts(run.install().restoreCounts());
}

// Reads the report line by line and picks out those with a known prefix; other lines are ignored.
// The outcome is logged here, so a caller need not do it.
RestoreResult restoreResultFromReport(const InstallPaths& paths, const QString& report)
{
    RestoreResult result;
    const QString restoredPrefix = QString::fromLatin1(StagedInstall::restoredPrefix);
    const QString keptPrefix = QString::fromLatin1(StagedInstall::keptPrefix);
    const QString changedPrefix = QString::fromLatin1(StagedInstall::changedPrefix);
    for (const QString& raw : report.split(u'\n', Qt::SkipEmptyParts)) {
        // Drops the carriage return that is left when the report's lines end in "\r\n".
        const QString line = raw.trimmed();
        if (line.startsWith(restoredPrefix)) {
            const QStringList numbers = line.mid(restoredPrefix.size()).split(u' ', Qt::SkipEmptyParts);
            // "12 3 0" means 12 put back, 3 removed and 0 left alone; a line with more or fewer
            // parts is ignored. The assignment also empties both lists, so the kept and changed
            // lines have to follow this one.
            if (numbers.size() == 3)
                result.counts = {numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt(), {}, {}};
        } else if (line.startsWith(keptPrefix)) {
            result.counts.kept << line.mid(keptPrefix.size());
        } else if (line.startsWith(changedPrefix)) {
            result.counts.changed << line.mid(changedPrefix.size());
        }
    }
    result.failure = failureFromReport(report);
    // Success is looked for in the whole report, while failureFromReport() reads the last result
    // only; when it is found, it overrides that failure.
    result.restored =
        report.contains(QString::fromLatin1(StagedInstall::resultPrefix) +
                        QLatin1String(StagedInstall::resultName(StagedInstall::Result::Installed)));
    if (result.restored)
        result.failure = Failure::None;
    UpdateLog(paths.logFile())
        .write(QStringLiteral("还原原版：%1，放回 %2 个文件，删除 %3 个文件，保留已被更新的 %4 个文件，"
                              "无法还原的 %5 个文件留在备份中")
                   .arg(result.restored ? QStringLiteral("完成") : QStringLiteral("失败"))
                   .arg(result.counts.putBack)
                   .arg(result.counts.removed)
                   .arg(result.counts.leftAlone)
                   .arg(result.counts.kept.size()));
    return result;
}

QString restoreQuestion(const RestoreCounts& counts)
{
    QString text = QStringLiteral("将放回 %1 个原版文件，删除 %2 个汉化添加的文件。")
                       .arg(counts.putBack)
                       .arg(counts.removed);
    // A sentence whose count is zero is left out, so a plain restore asks about two numbers only.
    if (counts.leftAlone > 0)
        text +=
            QStringLiteral("\r\n另有 %1 个文件已被TerraQuill更新或删除，将保持不变。").arg(counts.leftAlone);
    if (!counts.kept.isEmpty())
        text += QStringLiteral("\r\n另有 %1 个文件的原版在备份中找不到，将保持汉化后的样子。")
                    .arg(counts.kept.size());
    return text + QStringLiteral("\r\n\r\n是否还原为原版？");
}

QString restoredNotice(const RestoreCounts& counts)
{
    QString text = QStringLiteral("已还原为原版。\r\n\r\n放回 %1 个原版文件，删除 %2 个汉化添加的文件。")
                       .arg(counts.putBack)
                       .arg(counts.removed);
    if (counts.leftAlone > 0)
        text += QStringLiteral("\r\n%1 个文件已被TerraQuill更新或删除，保持不变，它们的原版仍保存在备份中。")
                    .arg(counts.leftAlone);
    // These files had no original in the backup; those further down had one, but it was altered.
    // Either way the localized file stays, which is why both parts name files and point to the
    // platform's repair.
    if (!counts.kept.isEmpty())
        text += QStringLiteral("\r\n\r\n以下 %1 个文件的原版在备份中找不到，无法还原，仍是汉化后的文件"
                               "（备份记录已保留）：")
                    .arg(counts.kept.size()) +
                someFiles(counts.kept) +
                QStringLiteral("\r\n如需原版，请用游戏平台的“验证游戏文件完整性”功能修复。");
    if (!counts.changed.isEmpty())
        text += QStringLiteral("\r\n\r\n以下 %1 个文件在备份中的原版已被改动，没有放回，仍是汉化后的文件"
                               "（备份中的文件已保留）：")
                    .arg(counts.changed.size()) +
                someFiles(counts.changed) +
                QStringLiteral("\r\n如需原版，请用游戏平台的“验证游戏文件完整性”功能修复。");
    return text;
}

QString restoreFailedMessage(Failure failure)
{
    // These two and Undone return early, because the opening sentence below says that nothing was
    // changed.
    if (failure == Failure::Unfinished || failure == Failure::Unsettled)
        return QStringLiteral("还原没有完成。") + unsettledText();
    if (failure == Failure::Undone)
        return QStringLiteral("还原中途出错，已撤销全部改动，游戏文件与还原前相同。\r\n\r\n"
                              "请关闭TerraQuill和可能占用游戏文件的程序（如杀毒软件）后重试。");
    QString text = QStringLiteral("还原失败，游戏文件没有任何改动。\r\n\r\n");
    switch (failure) {
    case Failure::BackupUnreadable:
        text += QStringLiteral("原版文件的备份记录已损坏，无法确认哪些是原版文件。损坏的备份已连同其中的"
                               "原版文件移到 tqcn\\set-aside 文件夹保存。"
                               "如需原版，请用游戏平台的“验证游戏文件完整性”功能修复。");
        break;
    case Failure::InUse:
        text += QStringLiteral("有游戏文件正被其他程序使用或无权修改，请关闭TerraQuill后重试。");
        break;
    case Failure::DiskFull:
        text += QStringLiteral("磁盘空间不足，请清理磁盘空间后重试。");
        break;
    case Failure::Busy:
        text += QStringLiteral("另一个更新程序正在使用这个TerraQuill文件夹，请关闭它后重试。");
        break;
    // Takes in Damaged and Other, for which there is no advice particular to a restore.
    default:
        text += QStringLiteral("请稍后重试。");
        break;
    }
    return text;
}

bool interrupted(const InstallPaths& paths)
{
    const tqcn_extract::WorkLayout layout{local(paths.workingFolder())};
    // Only looks whether the journal is there as a file. It is not read, so true does not mean
    // that recover() can use it.
    return tqcn_extract::fs::kindOf(layout.journal()) == tqcn_extract::fs::Kind::File;
}

// Blocks until the recovery has ended. InstallationOwner and recoverInBackground() both call it on
// a worker thread, so it must not touch any window.
Recovery recover(const InstallPaths& paths)
{
    LoggedRun run(paths);
    switch (run.install().recover()) {
    // The one outcome without a line of its own, so that an ordinary start adds none here.
    case tqcn_extract::Transaction::Recovery::Nothing:
        return Recovery::Nothing;
    case tqcn_extract::Transaction::Recovery::RolledBack:
        run.write(QStringLiteral("恢复：上次中断的安装已撤销，游戏文件与安装前相同"));
        return Recovery::RolledBack;
    case tqcn_extract::Transaction::Recovery::Completed:
        run.write(QStringLiteral("恢复：上次已提交的安装收尾完成"));
        return Recovery::Completed;
    case tqcn_extract::Transaction::Recovery::SetAside:
        run.write(QStringLiteral("恢复：安装记录无法使用，已移到 set-aside 文件夹留作排查"));
        return Recovery::SetAside;
    case tqcn_extract::Transaction::Recovery::Busy:
        run.write(QStringLiteral("恢复：另一个更新程序正在使用这个文件夹，未做任何改动"));
        return Recovery::Busy;
    case tqcn_extract::Transaction::Recovery::Failed:
        // Failed leaves the switch for the common end below. With no default, a compiler can warn
        // about an outcome that has no case.
        break;
    }
    run.write(QStringLiteral("恢复：失败，下次启动时再试"));
    return Recovery::Failed;
}

void recoverInBackground(const InstallPaths& paths, QObject* context, std::function<void(Recovery)> done)
{
    // Keeps the result alive for whichever side needs it last. It is written before the thread
    // ends and read after that, so no lock is needed.
    auto result = std::make_shared<Recovery>(Recovery::Failed);
    // Owned by itself: a dialog closed meanwhile must not cut the recovery off.
    QThread* worker = QThread::create([paths, result] { *result = recover(paths); });
    // With context as the receiver, done runs on context's thread, and is not called at all once
    // context is gone; the recovery still runs to its end.
    QObject::connect(worker, &QThread::finished, context,
                     [result, done = std::move(done)] { done(*result); });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Started after both connections are made, as a short recovery could otherwise end before
    // anyone listens.
    worker->start();
}

// Tells how an install or restore ended that was cut off and then recovered: a completed one
// counts as a success, a rolled-back one as cleanly undone.
Failure afterRecovery(Recovery recovery)
{
    switch (recovery) {
    case Recovery::Completed:
        return Failure::None;
    case Recovery::RolledBack:
        return Failure::Undone;
    // Nothing, SetAside, Busy and Failed end here: none of them confirms that the files are all
    // new or all old.
    default:
        return Failure::Unsettled;
    }
}

// Belongs to Recovery::SetAside. Without a usable record the files may be mixed, so the text
// offers both ways out, a fresh install or a restore.
QString setAsideMessage()
{
    return QStringLiteral("上次的汉化安装被中断，而它的安装记录已损坏，无法据此恢复。"
                          "记录和被替换下的原文件已保存在 tqcn\\set-aside 文件夹中。\r\n\r\n"
                          "游戏文件可能是新旧文件的混合：请在“更新汉化”中重新安装汉化，"
                          "或点击其中的“还原原版”。");
}

QString otherUpdaterMessage()
{
    return QStringLiteral("另一个汉化更新程序正在使用这个TerraQuill文件夹。\r\n\r\n"
                          "在它关闭之前，本程序只显示版本信息，不会安装或还原任何文件。"
                          "请使用已打开的那个更新程序，或将它关闭。");
}

QString recoveryFailedMessage()
{
    return QStringLiteral("上次的汉化安装被中断，恢复原有文件时出错。\r\n\r\n"
                          "请关闭TerraQuill，确认安装目录可以写入后重新启动本程序。");
}

// The text quotes the label of the button that goes on, so the dialog's button has to carry the
// same words for each of the two cases.
QString runningQuestion(bool restoring)
{
    return restoring
               ? QStringLiteral("检测到TerraQuill正在运行，请先关闭TerraQuill，然后点击“已关闭，继续还原”。")
               : QStringLiteral("检测到TerraQuill正在运行，请先关闭TerraQuill，然后点击“已关闭，继续安装”。");
}

} // namespace SafeInstall
