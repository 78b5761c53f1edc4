// Serves a folder over HTTP on 127.0.0.1 for trying the updater without the real server.
// Prints the port on the first line of standard output; logs each request to standard error.

#include "tests/support/TestHttpServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tqcn-demo-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves FOLDER on http://127.0.0.1:PORT/ and prints PORT."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringList{QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("Port to listen on (0 picks a free one)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    parser.addOption(portOption);
    const QCommandLineOption slowOption(
        QStringLiteral("slow"),
        QStringLiteral(
            "Serve the file at PATH (below FOLDER, e.g. /Download/v/b.zip) at about 320 KB/s, to watch a "
            "download's progress."),
        QStringLiteral("path"));
    parser.addOption(slowOption);
    const QCommandLineOption cutOption(
        QStringLiteral("cut"),
        QStringLiteral("Drop the connection once when the file at PATH has been sent up to BYTES, as a "
                       "lost connection does (PATH=BYTES), to watch a retry."),
        QStringLiteral("path=bytes"));
    parser.addOption(cutOption);
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("The folder to serve."));
    parser.process(app);

    QTextStream err(stderr);
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() != 1 || !QFileInfo(arguments.first()).isDir()) {
        err << "usage: tqcn-demo-server [--port PORT] [--slow PATH] [--cut PATH=BYTES] FOLDER   (FOLDER must "
               "exist)\n";
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        err << "invalid port: " << parser.value(portOption) << '\n';
        return 2;
    }

    TestHttpServer server;
    server.serveFolder(arguments.first());
    for (const QString& path : parser.values(slowOption)) {
        QFile file(arguments.first() + path);
        if (!file.open(QIODevice::ReadOnly)) {
            err << "cannot read " << file.fileName() << '\n';
            return 2;
        }
        server.serveSlow(path, file.readAll(), 32 * 1024, 100);
    }
    for (const QString& cut : parser.values(cutOption)) {
        bool ok = false;
        const qint64 offset = cut.section(u'=', -1).toLongLong(&ok);
        if (!ok || !cut.contains(u'=')) {
            err << "invalid --cut: " << cut << '\n';
            return 2;
        }
        server.cutAt(cut.section(u'=', 0, -2), {offset});
    }
    if (!server.listen(quint16(port))) {
        err << "cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }
    QObject::connect(&server, &TestHttpServer::requestReceived, &app,
                     [&err](const TestHttpServer::Request& r) {
                         err << r.method << ' ' << r.target << '\n';
                         err.flush();
                     });

    // The port alone on the first line, flushed at once, so a script can read it from a pipe.
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
