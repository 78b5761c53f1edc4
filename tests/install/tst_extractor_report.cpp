// The extractor's standard error as the updater reads it: progress for the dialog, and log lines in
// which thousands of complaints about single members become a few and a count.
#include "install/ExtractorReport.h"
#include "tests/support/TestMain.h"

#include <QTest>

// Feeds made-up extractor output to ExtractorReport and compares the strings it returns, with no
// process or dialog involved. One test checks which lines are kept for the log and in what order;
// the other is table-driven and chains lastProgress() into progressText(), so a row fails if
// either half misreads its text.
class TestExtractorReport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void memberComplaintsAreSummarized()
    {
        QString errors = QStringLiteral("tqcn-extract: 正在解压到暂存文件夹 /x/tqcn/staging\n");
        // Progress and complaint lines alternate, so the complaints must be recognised as one kind
        // although they are never adjacent.
        for (int i = 0; i < 4000; ++i) {
            errors += QStringLiteral("tqcn-extract-progress: staging %1 0\n").arg(i);
            errors += QStringLiteral("tqcn-extract: 跳过成员 \"assets/%1.lang\"：名称含有“..”。\n").arg(i);
        }
        errors += QStringLiteral(
            "tqcn-extract: 汉化包未能完整解压，安装目录未被改动。\ntqcn-extract-result: damaged\n");

        const QStringList lines = ExtractorReport::logLines(errors);
        // The opening line, the first five complaints, the failure and result lines plus the
        // count: 9 in all.
        QCOMPARE(lines.size(), 1 + 5 + 1 + 2);
        QCOMPARE(lines.first(), QStringLiteral("tqcn-extract: 正在解压到暂存文件夹 /x/tqcn/staging"));
        QVERIFY(lines[1].contains(QStringLiteral("assets/0.lang")));
        QVERIFY(lines[5].contains(QStringLiteral("assets/4.lang")));
        QCOMPARE(lines[6], QStringLiteral("tqcn-extract: 汉化包未能完整解压，安装目录未被改动。"));
        QCOMPARE(lines[7], QStringLiteral("tqcn-extract-result: damaged"));
        // 4000 complaints less the 5 kept gives 3995. The count comes after even the result line,
        // so the result is not the last entry.
        QCOMPARE(lines.last(), QStringLiteral("另有 3995 条关于单个成员的同类信息未逐条记录（共 4000 条）"));
        for (const QString& line : lines)
            QVERIFY(!line.startsWith(QStringLiteral("tqcn-extract-progress")));
    }

    void progress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing yet") << ""
                                     << "正在解压汉化包……";
        QTest::newRow("extracting")
            << "tqcn-extract-progress: staging 3 0\ntqcn-extract-progress: staging 120 0\n"
            << "正在解压：120 个文件";
        // The newest progress line wins over the earlier staging one, even with an unrelated line
        // between them.
        QTest::newRow("committing")
            << "tqcn-extract-progress: staging 200 0\nx\ntqcn-extract-progress: commit 45 200\n"
            << "正在替换文件 45/200";
        // With the total missing, the text falls back to the opening one instead of showing half a
        // count.
        QTest::newRow("cut-off line") << "tqcn-extract-progress: commit 4"
                                      << "正在解压汉化包……";
        QTest::newRow("garbage") << "tqcn-extract-progress: commit x y"
                                 << "正在解压汉化包……";
    }
    void progress()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ExtractorReport::progressText(ExtractorReport::lastProgress(text)), shown);
    }
};

TQCN_TEST_GUILESS_MAIN(TestExtractorReport)
#include "tst_extractor_report.moc"
