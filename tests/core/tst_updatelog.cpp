#include "core/UpdateLog.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QList<QByteArray> linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestUpdateLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void linesAreTimestampedAndAppendedAcrossInstances()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("updater.log"));
        UpdateLog(path).write(QStringLiteral("清单已获取（312 字节）"));
        UpdateLog(path).write(QStringLiteral("解压程序输出：第一行\r\n第二行\n第三行"));

        const QList<QByteArray> lines = linesOf(path);
        QCOMPARE(lines.size(), 2);
        const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
        for (const QByteArray& line : lines)
            QVERIFY2(stamp.match(QString::fromUtf8(line)).hasMatch(), line.constData());
        QVERIFY(lines[0].endsWith(QStringLiteral("清单已获取（312 字节）").toUtf8()));
        QVERIFY(lines[1].endsWith(QStringLiteral("解压程序输出：第一行 | 第二行 | 第三行").toUtf8()));
    }

    // Past the limit the file moves to .1 (replacing an older one) and a new file starts; every line
    // lands whole in one of the two.
    void rotatesKeepingOnePreviousFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("updater.log"));
        const UpdateLog log(path, 1000);
        QCOMPARE(log.previousFilePath(), path + QStringLiteral(".1"));
        for (int i = 0; i < 100; ++i)
            log.write(QStringLiteral("line %1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(40, u'x'));

        QVERIFY(QFile(path).size() <= 1000);
        QVERIFY(QFile(log.previousFilePath()).size() <= 1000);
        QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
        const QList<QByteArray> current = linesOf(path);
        const QList<QByteArray> previous = linesOf(log.previousFilePath());
        QVERIFY(current.last().contains("line 099 "));
        // The two files hold the newest lines without a gap.
        const QList<QByteArray> all = previous + current;
        const int first = all.first().mid(29, 3).toInt();
        for (int i = 0; i < all.size(); ++i)
            QVERIFY2(
                all[i].contains(QStringLiteral("line %1 ").arg(first + i, 3, 10, QLatin1Char('0')).toUtf8()),
                all[i].constData());
        QVERIFY(all.size() >= 20);
    }

    void unwritableLogIsIgnored()
    {
        UpdateLog(QStringLiteral("/nonexistent-folder/updater.log")).write(QStringLiteral("x"));
        UpdateLog(QString()).write(QStringLiteral("x"));
        QVERIFY(!QFile::exists(QStringLiteral("/nonexistent-folder/updater.log")));
    }
};

QTEST_GUILESS_MAIN(TestUpdateLog)
#include "tst_updatelog.moc"
