// A stand-in for the extractor in tests that need one which lingers, records its starts or runs
// the real one late. It takes the extractor's place under the extractor's file name, so it gets
// the same arguments and environment; what it does comes from the file named (percent-encoded
// UTF-8) by TQCN_STAND_IN_STEPS, a step per line:
//   log FILE     append the arguments, separated by blanks, as one line to FILE
//   touch FILE   create FILE (empty)
//   sleep MS     wait MS milliseconds
//   run PROGRAM  run PROGRAM with the same arguments, its output passed through; its exit code
//                becomes this program's
//   exit CODE    end here with CODE
//   hold FILE    open FILE for reading and keep it open (until release, or the end)
//   release      close the files held
//   waitfor FILE wait until FILE exists (at most ten minutes)
// A program rather than a shell script, so that the same tests run on Windows.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

bool appendLine(const QString& path, const QString& line)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(line.toUtf8() + '\n') > 0;
}

int fail(const QString& why)
{
    std::fprintf(stderr, "stand-in extractor: %s\n", qPrintable(why));
    return 120;
}

} // namespace

int main(int argc, char* argv[])
{
    const QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    QFile steps(QString::fromUtf8(QByteArray::fromPercentEncoding(qgetenv("TQCN_STAND_IN_STEPS"))));
    if (!steps.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(QStringLiteral("no steps: ") + steps.fileName());
    int exitCode = 0;
    std::vector<std::unique_ptr<QFile>> held;
    for (const QString& line : QString::fromUtf8(steps.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
        const QString verb = line.section(u' ', 0, 0);
        const QString operand = line.section(u' ', 1);
        if (verb == QLatin1String("log")) {
            if (!appendLine(operand, arguments.join(u' ')))
                return fail(QStringLiteral("cannot write ") + operand);
        } else if (verb == QLatin1String("touch")) {
            QFile file(operand);
            if (!file.open(QIODevice::WriteOnly))
                return fail(QStringLiteral("cannot create ") + operand);
        } else if (verb == QLatin1String("sleep")) {
            QThread::msleep(operand.toULong());
        } else if (verb == QLatin1String("run")) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            process.start(operand, arguments);
            if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
                return fail(QStringLiteral("cannot run ") + operand + QStringLiteral(": ") +
                            process.errorString());
            exitCode = process.exitCode();
        } else if (verb == QLatin1String("hold")) {
            held.push_back(std::make_unique<QFile>(operand));
            if (!held.back()->open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot open ") + operand);
        } else if (verb == QLatin1String("release")) {
            held.clear();
        } else if (verb == QLatin1String("waitfor")) {
            for (int waited = 0; !QFile::exists(operand) && waited < 600000; waited += 20)
                QThread::msleep(20);
        } else if (verb == QLatin1String("exit")) {
            return operand.toInt();
        } else {
            return fail(QStringLiteral("unknown step: ") + line);
        }
    }
    return exitCode;
}
