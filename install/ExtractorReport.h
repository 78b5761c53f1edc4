#pragma once

#include <QString>
#include <QStringList>

// What the extractor writes to its standard error while it installs: progress lines, one line per
// step, and one per member it could not take, which for a damaged package can be thousands.
namespace ExtractorReport {

// The extractor's standard error as text: UTF-8 on every system, a Windows console's line ends
// dropped.
QString text(const QByteArray& output);

// The lines for the updater log: progress lines left out, complaints about single members
// summarized as the first few and how many more there were.
QStringList logLines(const QString& errors);

struct Progress
{
    bool known = false;
    bool committing = false; // false: extracting into the staging folder
    qint64 done = 0;
    qint64 total = 0; // 0 while extracting (the number of members is known only at the end)
};
// The last progress line in text.
Progress lastProgress(const QString& text);
// One short line each, to fit the dialog's narrow progress column: "正在解压：120 个文件" /
// "正在替换文件 45/200"; for a restore "正在准备还原……" / "正在还原 45/200".
QString progressText(const Progress& progress, bool restoring = false);

} // namespace ExtractorReport
