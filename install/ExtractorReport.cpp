/*
 * Turns the extractor's raw error output into lines for the log and a short progress text for the
 * dialog. Both readers take text already decoded by text(). logLines drops the progress lines that
 * lastProgress looks for, and progressText words the result.
 */
#include "install/ExtractorReport.h"

#include "extract/tool/StagedInstall.h"

namespace ExtractorReport {

namespace {

constexpr int shownMemberLines = 5;

QString progressPrefix()
{
    return QString::fromLatin1(tqcn_extract::StagedInstall::progressPrefix);
}

// The extractor's complaints about one member all name it as 成员 "<name>".
bool aboutOneMember(const QString& line)
{
    return line.contains(QStringLiteral("成员 \"")) ||
           line.startsWith(QString::fromLatin1(tqcn_extract::StagedInstall::keptPrefix));
}

} // namespace

QString text(const QByteArray& output)
{
    return QString::fromUtf8(output).remove(u'\r').trimmed();
}

QStringList logLines(const QString& errors)
{
    QStringList lines;
    int memberLines = 0;
    for (const QString& raw : errors.split(u'\n', Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(progressPrefix()))
            continue;
        // The counter rises only for member lines, so other lines are kept however many there are.
        // With 8 member lines, 5 are kept and the summary names 3 more of 8.
        if (aboutOneMember(line) && ++memberLines > shownMemberLines)
            continue;
        lines << line;
    }
    if (memberLines > shownMemberLines)
        lines << QStringLiteral("另有 %1 条关于单个成员的同类信息未逐条记录（共 %2 条）")
                     .arg(memberLines - shownMemberLines)
                     .arg(memberLines);
    return lines;
}

Progress lastProgress(const QString& text)
{
    Progress progress;
    // The search runs from the end, so the newest report wins, and a line whose prefix was cut off
    // at the front is not matched.
    const qsizetype at = text.lastIndexOf(progressPrefix());
    if (at < 0)
        return progress;
    const QStringList parts =
        text.mid(at + progressPrefix().size()).section(u'\n', 0, 0).trimmed().split(u' ', Qt::SkipEmptyParts);
    // Expects a phase word and two numbers, such as "commit 45 200". A line broken off after
    // "commit 45" has two parts and counts as unknown.
    if (parts.size() != 3)
        return progress;
    bool doneOk = false;
    bool totalOk = false;
    progress.done = parts[1].toLongLong(&doneOk);
    progress.total = parts[2].toLongLong(&totalOk);
    progress.committing = parts[0] == u"commit";
    // An unfamiliar phase word or an unreadable number leaves known false, though done and total
    // may already be filled in.
    progress.known = doneOk && totalOk && (progress.committing || parts[0] == u"staging");
    return progress;
}

QString progressText(const Progress& progress, bool restoring)
{
    if (restoring) {
        return progress.known && progress.committing
                   ? QStringLiteral("正在还原 %1/%2").arg(progress.done).arg(progress.total)
                   : QStringLiteral("正在准备还原……");
    }
    if (!progress.known)
        return QStringLiteral("正在解压汉化包……");
    if (progress.committing)
        return QStringLiteral("正在替换文件 %1/%2").arg(progress.done).arg(progress.total);
    return QStringLiteral("正在解压：%1 个文件").arg(progress.done);
}

} // namespace ExtractorReport
