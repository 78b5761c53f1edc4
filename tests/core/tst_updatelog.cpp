#include "core/UpdateLog.h"
#include "tests/support/TestMain.h"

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

    // Addresses reach the log (the update server, each download), and one given with a user and a
    // password must not carry them there.
    void redactsCredentialsInAddresses_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("logged");
        QTest::newRow("user and password")
            << "download https://player:s3cret@mirror.example/tq.ini: attempt 1"
            << "download https://***@mirror.example/tq.ini: attempt 1";
        QTest::newRow("user only") << "http://token@127.0.0.1:8080/Download/1.0/2.zip"
                                   << "http://***@127.0.0.1:8080/Download/1.0/2.zip";
        QTest::newRow("odd characters") << "TQCN_UPDATE_URL=https://a%40b:p;w=d!@host/"
                                        << "TQCN_UPDATE_URL=https://***@host/";
        QTest::newRow("two addresses") << "https://u:p@a.example/x -> http://v:q@b.example/y"
                                       << "https://***@a.example/x -> http://***@b.example/y";
        QTest::newRow("at sign in the path stays") << "https://host.example/a@b.zip"
                                                   << "https://host.example/a@b.zip";
        QTest::newRow("at sign in the query stays") << "https://host.example/x?mail=a@b"
                                                    << "https://host.example/x?mail=a@b";
        QTest::newRow("no address") << "player@home: 汉化安装成功"
                                    << "player@home: 汉化安装成功";
    }
    void redactsCredentialsInAddresses()
    {
        QFETCH(QString, line);
        QFETCH(QString, logged);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("updater.log"));
        UpdateLog(path).write(line);
        const QList<QByteArray> lines = linesOf(path);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(QString::fromUtf8(lines.first()).section(u' ', 2), logged);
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

TQCN_TEST_GUILESS_MAIN(TestUpdateLog)
#include "tst_updatelog.moc"
