#include "core/UpdateLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

UpdateLog::UpdateLog(QString filePath, qint64 limitBytes)
    : m_filePath(std::move(filePath)), m_limitBytes(limitBytes)
{}

QString UpdateLog::previousFilePath() const
{
    return m_filePath + QStringLiteral(".1");
}

QString UpdateLog::redacted(const QString& line)
{
    // scheme "://" then anything up to an "@" that comes before the path, query or fragment.
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\\s]*@"));
    QString text = line;
    return text.replace(userInfo, QStringLiteral("\\1***@"));
}

void UpdateLog::write(const QString& line) const
{
    if (m_filePath.isEmpty())
        return;
    QString text = redacted(line);
    // One entry, one line: a message with line breaks (an extractor's stderr) stays readable.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" | "));
    text.replace(u'\n', QStringLiteral(" | "));
    text.replace(u'\r', QStringLiteral(" | "));
    const QByteArray entry =
        (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + u' ' + text +
         u'\n')
            .toUtf8();

    const QFileInfo current(m_filePath);
    if (current.exists() && current.size() > 0 && current.size() + entry.size() > m_limitBytes) {
        QFile::remove(previousFilePath());
        QFile::rename(m_filePath, previousFilePath());
    }
    QFile file(m_filePath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(entry);
}
