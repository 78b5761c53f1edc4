#pragma once

#include <QString>

// The updater's log, tqcn/updater.log: one timestamped line per step of an update (manifest,
// downloads, digests, extractor runs, installation, restore). Players get plain messages; the
// details a helper asks for are here. It is kept between runs. When a line would take the file past
// its size limit, the file becomes updater.log.1 (replacing an older one) and a new one starts, so
// the log never holds more than about twice the limit.
//
// A value type: every UpdateLog for the same path appends to the same file, which is opened for
// each line, so nothing is lost when the program is killed. Writing never fails loudly: a log that
// cannot be written must not stop an installation.
class UpdateLog
{
public:
    static constexpr qint64 defaultLimitBytes = 1024 * 1024;

    explicit UpdateLog(QString filePath, qint64 limitBytes = defaultLimitBytes);

    // Credentials in addresses ("https://user:password@host/") never reach the file.
    void write(const QString& line) const;

    // line with the user information of every address in it replaced by "***".
    static QString redacted(const QString& line);

    const QString& filePath() const { return m_filePath; }
    QString previousFilePath() const;

private:
    QString m_filePath;
    qint64 m_limitBytes;
};
