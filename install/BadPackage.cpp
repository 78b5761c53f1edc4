#include "install/BadPackage.h"

#include "install/UpdateSteps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace BadPackage {

namespace {

constexpr int kFormat = 1;
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordBytes = 64 * 1024;
// The last line of every record. A file that does not end with it was cut short.
constexpr char kEndLine[] = "end\n";

std::optional<Kind> kindFromName(const QByteArray& name)
{
    for (const Kind kind : {Kind::Damaged, Kind::Mismatch, Kind::Differ}) {
        if (name == kindName(kind).toLatin1())
            return kind;
    }
    return std::nullopt;
}

// A weak ETag and a strong one with the same tag name the same file here: the question is only
// whether the server replaced the file, and some servers weaken a tag on the way (RFC 9110, weak
// comparison).
QByteArray opaqueTag(const QByteArray& etag)
{
    return etag.startsWith("W/") ? etag.mid(2) : etag;
}

bool holdsLineBreak(const QByteArray& value)
{
    return value.contains('\n') || value.contains('\r');
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Everything of a complete record, or nothing.
std::optional<Record> parse(const QByteArray& text, QString* packageName)
{
    if (!text.endsWith(QByteArray("\n") + kEndLine) && text != kEndLine)
        return std::nullopt;
    Record record;
    bool sawFormat = false;
    bool sawKind = false;
    bool sawPackage = false;
    const QList<QByteArray> lines = text.left(text.size() - qsizetype(sizeof kEndLine - 1)).split('\n');
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            return std::nullopt;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        if (key == "format") {
            if (value != QByteArray::number(kFormat))
                return std::nullopt;
            sawFormat = true;
        } else if (key == "package") {
            *packageName = QString::fromUtf8(value);
            sawPackage = true;
        } else if (key == "md5") {
            record.manifestMd5 = QString::fromUtf8(value);
        } else if (key == "kind") {
            const std::optional<Kind> kind = kindFromName(value);
            if (!kind)
                return std::nullopt;
            record.kind = *kind;
            sawKind = true;
        } else if (key == "etag") {
            record.etag = value;
        } else if (key == "last-modified") {
            record.lastModified = value;
        } else if (key == "size") {
            bool ok = false;
            record.size = value.toLongLong(&ok);
            if (!ok || record.size < -1)
                return std::nullopt;
        } else if (key == "judged") {
            record.judgedAt = QDateTime::fromString(QString::fromLatin1(value), Qt::ISODateWithMs);
        }
        // Keys of a later version are passed over, so that its records still read here.
    }
    if (!sawFormat || !sawKind || !sawPackage || record.manifestMd5.isEmpty())
        return std::nullopt;
    return record;
}

} // namespace

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Damaged:
        return QStringLiteral("damaged");
    case Kind::Mismatch:
        return QStringLiteral("mismatch");
    case Kind::Differ:
        return QStringLiteral("differ");
    }
    return {};
}

QString recordPath(const QString& packagePath)
{
    return packagePath + QStringLiteral(".bad");
}

bool remember(const QString& packagePath, const QString& manifestMd5, Kind kind,
              const ServerFileFacts& served, qint64 judgedSize, QString* error)
{
    if (manifestMd5.trimmed().isEmpty()) {
        setError(error, QStringLiteral("更新记录没有给出汉化包的摘要"));
        return false;
    }
    if (served.outcome != ServerFileFacts::Outcome::Ok) {
        setError(error, QStringLiteral("服务器没有答出汉化包的情况：") + served.logText());
        return false;
    }
    if (served.size >= 0 && judgedSize >= 0 && served.size != judgedSize) {
        setError(error, QStringLiteral("服务器上的汉化包已不是判定的那一份（大小 %1，判定的 %2）")
                            .arg(served.size)
                            .arg(judgedSize));
        return false;
    }
    const QByteArray md5 = manifestMd5.trimmed().toUtf8();
    const QByteArray package = QFileInfo(packagePath).fileName().toUtf8();
    // Qt refuses line breaks in header values, but a record that could read as other keys is not
    // written at all.
    if (holdsLineBreak(md5) || holdsLineBreak(package) || holdsLineBreak(served.etag) ||
        holdsLineBreak(served.lastModified)) {
        setError(error, QStringLiteral("记录的内容含有换行"));
        return false;
    }

    QByteArray text;
    text += "format=" + QByteArray::number(kFormat) + '\n';
    text += "package=" + package + '\n';
    text += "md5=" + md5 + '\n';
    text += "kind=" + kindName(kind).toLatin1() + '\n';
    text += "etag=" + served.etag + '\n';
    text += "last-modified=" + served.lastModified + '\n';
    text += "size=" + QByteArray::number(served.size) + '\n';
    text += "judged=" + QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() + '\n';
    text += kEndLine;

    // Written beside it and renamed over it: the record in place is always a whole one.
    QSaveFile file(recordPath(packagePath));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        setError(error, QStringLiteral("无法写入 %1：%2")
                            .arg(QDir::toNativeSeparators(recordPath(packagePath)), file.errorString()));
        return false;
    }
    return true;
}

std::optional<Record> recall(const QString& packagePath, const QString& manifestMd5)
{
    // Before the update record is read there is nothing to judge against, and nothing to remove.
    if (manifestMd5.trimmed().isEmpty())
        return std::nullopt;
    const QString path = recordPath(packagePath);
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    QByteArray text;
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxRecordBytes)
        text = file.read(kMaxRecordBytes + 1);
    file.close();

    QString packageName;
    const std::optional<Record> record = parse(text, &packageName);
    if (!record || packageName != QFileInfo(packagePath).fileName() ||
        !UpdateSteps::digestsMatch(record->manifestMd5, manifestMd5)) {
        // Cut short, another package's, or judged against a digest the update record no longer
        // gives: it says nothing of what the server has now.
        QFile::remove(path);
        return std::nullopt;
    }
    return record;
}

bool forget(const QString& packagePath)
{
    const QString path = recordPath(packagePath);
    return QFile::remove(path) || !QFileInfo::exists(path);
}

ServerCopy compare(const Record& judged, const ServerFileFacts& now)
{
    if (now.outcome != ServerFileFacts::Outcome::Ok)
        return ServerCopy::CannotTell;
    // Another size is another file, whatever a validator says.
    if (judged.size >= 0 && now.size >= 0 && judged.size != now.size)
        return ServerCopy::Changed;
    if (!judged.etag.isEmpty() && !now.etag.isEmpty())
        return opaqueTag(judged.etag) == opaqueTag(now.etag) ? ServerCopy::Unchanged : ServerCopy::Changed;
    // A date has a resolution of one second, and a file replaced within it keeps the date: the size
    // must agree as well.
    if (!judged.lastModified.isEmpty() && !now.lastModified.isEmpty())
        return judged.lastModified == now.lastModified && judged.size == now.size ? ServerCopy::Unchanged
                                                                                  : ServerCopy::Changed;
    // A server that names its files by neither leaves the size as the only sign of a new file;
    // taking every answer as a change would download the whole package on every click again. A
    // server that gave a validator once and not now (or the other way round) is not the one the
    // judgement saw, perhaps another machine behind the same name: a download judges afresh.
    if (!judged.etag.isEmpty() || !judged.lastModified.isEmpty() || now.hasValidator())
        return ServerCopy::Changed;
    return judged.size >= 0 && judged.size == now.size ? ServerCopy::Unchanged : ServerCopy::Changed;
}

} // namespace BadPackage
