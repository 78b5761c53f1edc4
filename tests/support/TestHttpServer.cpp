/*
 * Answers HTTP requests on the local machine from prepared rules, so that tests can play out good,
 * broken and slow downloads. A connection is read until its request head is complete; the request
 * is then recorded, announced by a signal and answered by the rule for its path, or else from the
 * served folder. A socket is in m_pending only while its head is awaited, which is how later input
 * is told apart. Refused methods, range behaviour and cuts are kept beside the rules, so changing
 * a rule leaves them in force.
 */
#include "tests/support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

// A request head larger than this is not a request a test sends.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 405:
        return "Method Not Allowed";
    case 501:
        return "Not Implemented";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// contentLength < 0: none, the body ends with the connection.
QByteArray head(int status, const QByteArray& contentType, qint64 contentLength, const QByteArray& extra = {})
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty())
        text += "Content-Type: " + contentType + "\r\n";
    // 0 is a real length and is written; only a negative one leaves the header out.
    if (contentLength >= 0)
        text += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    // extra must consist of whole header lines, each with its own line end, because the next
    // header follows directly.
    text += extra;
    text += "Connection: close\r\n\r\n";
    return text;
}

QByteArray errorPage(int status)
{
    const QByteArray title = QByteArray::number(status) + ' ' + reasonPhrase(status);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body><h1>" + title + "</h1></body></html>\n";
}

QByteArray contentTypeFor(const QString& fileName)
{
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == u"html" || suffix == u"htm")
        return "text/html; charset=utf-8";
    if (suffix == u"txt" || suffix == u"ini")
        return "text/plain";
    if (suffix == u"zip")
        return "application/zip";
    return "application/octet-stream";
}

} // namespace

TestHttpServer::TestHttpServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    // Closed first so that no new connection comes in while the old ones are cut.
    m_server.close();
    // The sockets die with m_server after this object's members are gone: cut them loose first.
    const QSet<QTcpSocket*> sockets = m_connections;
    for (QTcpSocket* socket : sockets) {
        // abort() emits disconnected, and the handler for it would change the members; it must be
        // unhooked before.
        socket->disconnect(this);
        socket->abort();
    }
}

bool TestHttpServer::listen(quint16 port)
{
    // Bound to the loopback address only. Port 0 lets the system choose a free one, which port()
    // then tells.
    return m_server.listen(QHostAddress::LocalHost, port);
}

quint16 TestHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl TestHttpServer::url(const QString& pathAndQuery) const
{
    // pathAndQuery starts with a slash and is put in last: an escape such as %20 in it would
    // otherwise be taken for a place marker by the next arg().
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void TestHttpServer::serveBytes(const QString& path, const QByteArray& body, const QByteArray& contentType)
{
    Rule rule;
    rule.kind = Kind::Bytes;
    rule.status = 200;
    rule.body = body;
    rule.contentType = contentType;
    // A later rule for the same path replaces this one. Paths are compared decoded and without the
    // query, so a request for "/a%20b?x=1" finds the rule for "/a b".
    m_rules.insert(path, rule);
}

void TestHttpServer::serveFolder(const QString& folder)
{
    // Links are resolved here because ruleFor() compares resolved paths by prefix. A folder that
    // does not exist gives an empty string, which means that no folder is served.
    m_folder = QFileInfo(folder).canonicalFilePath();
}

void TestHttpServer::serveStatus(const QString& path, int status)
{
    Rule rule;
    rule.kind = Kind::Status;
    rule.status = status;
    m_rules.insert(path, rule);
}

void TestHttpServer::serveDrop(const QString& path)
{
    Rule rule;
    // The connection is closed without a single byte of answer.
    rule.kind = Kind::Drop;
    m_rules.insert(path, rule);
}

void TestHttpServer::serveTruncated(const QString& path, const QByteArray& body, qint64 claimedLength)
{
    Rule rule;
    rule.kind = Kind::Truncated;
    rule.status = 200;
    rule.body = body;
    // Meant to be more than the body holds: with 100 bytes sent and 1000 claimed, the client sees
    // the connection end 900 bytes early.
    rule.claimedLength = claimedLength;
    m_rules.insert(path, rule);
}

void TestHttpServer::serveStall(const QString& path, const QByteArray& firstPart, qint64 claimedLength)
{
    Rule rule;
    rule.kind = Kind::Stall;
    rule.status = 200;
    rule.body = firstPart;
    // The same false promise as for a truncated answer, but the connection stays open and the
    // client is left waiting.
    rule.claimedLength = claimedLength;
    m_rules.insert(path, rule);
}

void TestHttpServer::serveRedirect(const QString& path, const QString& location, int status)
{
    Rule rule;
    rule.kind = Kind::Redirect;
    rule.status = status;
    // Sent as given, so both a full address and one relative to the request can be tried.
    rule.location = location;
    m_rules.insert(path, rule);
}

void TestHttpServer::serveSlow(const QString& path, const QByteArray& body, int chunkSize, int delayMs)
{
    Rule rule;
    rule.kind = Kind::Slow;
    rule.status = 200;
    rule.body = body;
    // A chunk size of 0 or less becomes 1, and a negative delay becomes 0.
    rule.chunkSize = qMax(1, chunkSize);
    rule.delayMs = qMax(0, delayMs);
    m_rules.insert(path, rule);
}

void TestHttpServer::serveUnsized(const QString& path, const QByteArray& body)
{
    Rule rule;
    // The head gets no length, so the client can tell the end only by the closing of the
    // connection.
    rule.kind = Kind::Unsized;
    rule.status = 200;
    rule.body = body;
    m_rules.insert(path, rule);
}

void TestHttpServer::setRangeBehaviour(const QString& path, RangeBehaviour behaviour)
{
    m_rangeBehaviour.insert(path, behaviour);
}

void TestHttpServer::cutAt(const QString& path, const QList<qint64>& offsets)
{
    QList<qint64> sorted = offsets;
    // Callers may give the offsets in any order; they are stored ascending. A new call replaces
    // the earlier list.
    std::sort(sorted.begin(), sorted.end());
    m_cuts.insert(path, sorted);
}

void TestHttpServer::clearRule(const QString& path)
{
    // The path falls back to the served folder, or to 404.
    m_rules.remove(path);
}

void TestHttpServer::refuseMethod(const QString& path, const QByteArray& method, int status)
{
    // Refusals add up by method, so a path can refuse HEAD and still answer GET. Status 0 would
    // count as no refusal.
    m_refusedMethods[path].insert(method, status);
}

void TestHttpServer::setLastModified(const QString& path, const QByteArray& httpDate)
{
    m_lastModified.insert(path, httpDate);
}

void TestHttpServer::withholdEtag(const QString& path)
{
    m_withheldEtags.insert(path);
}

QList<TestHttpServer::Request> TestHttpServer::requestsFor(const QString& path) const
{
    QList<Request> result;
    for (const Request& request : m_requests) {
        // HEAD requests are left out, so the result shows just the attempts to fetch something, in
        // order of arrival.
        if (request.path == path && request.method != "HEAD")
            result << request;
    }
    return result;
}

void TestHttpServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so all are taken.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        m_connections.insert(socket);
        ++m_connectionsAccepted;
        // The empty buffer marks the socket as waiting for a request head.
        m_pending.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            m_pending.remove(socket);
            m_bodies.remove(socket);
            // Not deleted directly, since this runs inside a signal of the socket itself.
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket* socket)
{
    // While an answer goes out, anything more the client sends is ignored; after it, the
    // connection is closed or, kept alive, read again.
    if (!m_pending.contains(socket)) {
        socket->readAll();
        return;
    }
    QByteArray& buffer = m_pending[socket];
    // A head may come in several pieces, so they are gathered until the empty line that ends it.
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // The limit applies only while the end is still missing; it keeps endless input from
        // filling the memory.
        if (buffer.size() > kMaxHeadBytes)
            socket->abort();
        return;
    }

    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // From here on the socket counts as being answered. buffer refers into m_pending and is dead
    // after this line, so the lines are split off before it.
    m_pending.remove(socket);

    Request request;
    // value() gives an empty string for a missing part, so a malformed request line leads to an
    // empty method or path instead of a crash.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const qsizetype question = request.target.indexOf('?');
    const QByteArray rawPath = question < 0 ? request.target : request.target.left(question);
    // For "/a%20b?x=1" the path becomes "/a b" while the query stays encoded as "x=1".
    request.path = QUrl::fromPercentEncoding(rawPath);
    request.query = question < 0 ? QString() : QString::fromLatin1(request.target.mid(question + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a name before the colon are skipped. Names are stored in lower case, as
        // HTTP ignores their case.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // Recorded before any answer, so refused and dropped requests are listed too.
    m_requests << request;
    // A directly connected slot runs before the rule is looked up and can still change what this
    // very request gets.
    Q_EMIT requestReceived(request);
    answer(socket, request);
}

TestHttpServer::Rule TestHttpServer::ruleFor(const QString& path) const
{
    // A rule for the path wins over a file in the folder.
    const auto found = m_rules.constFind(path);
    if (found != m_rules.constEnd())
        return *found;

    Rule rule; // 404 unless the folder has the file
    if (m_folder.isEmpty())
        return rule;
    const QString filePath =
        QFileInfo(m_folder + QDir::cleanPath(QLatin1Char('/') + path)).canonicalFilePath();
    // The slash after the folder matters: without it "/srv/ab/x" would pass for a file in
    // "/srv/a". Resolved paths also keep ".." and links from leading outside. A missing file has
    // an empty path and stays 404.
    if (filePath.isEmpty() || !filePath.startsWith(m_folder + QLatin1Char('/')) ||
        !QFileInfo(filePath).isFile())
        return rule;
    // Opened just to tell a file that cannot be read, 403, from one that is missing.
    if (!QFile(filePath).open(QIODevice::ReadOnly)) {
        rule.status = 403;
        return rule;
    }
    rule.kind = Kind::File;
    rule.status = 200;
    rule.filePath = filePath;
    rule.contentType = contentTypeFor(filePath);
    return rule;
}

void TestHttpServer::answer(QTcpSocket* socket, const Request& request)
{
    // Looked up before the rules, so a refusal holds whatever the path serves; 0 means that none
    // is set.
    const int refusal = m_refusedMethods.value(request.path).value(request.method);
    if (refusal != 0) {
        const QByteArray page = errorPage(refusal);
        socket->write(head(refusal, "text/html; charset=utf-8", page.size(), "Allow: GET\r\n") + page);
        // Bytes still waiting are sent before the connection closes, so the page arrives whole.
        socket->disconnectFromHost();
        return;
    }
    const Rule rule = ruleFor(request.path);
    switch (rule.kind) {
    case Kind::Bytes:
        sendBytes(socket, request, rule);
        return;
    case Kind::Unsized:
        socket->write(head(200, "application/octet-stream", -1) + rule.body);
        // Counts the body alone, without the head.
        m_bodyBytesSent += rule.body.size();
        socket->disconnectFromHost();
        return;
    case Kind::Status: {
        const QByteArray page = errorPage(rule.status);
        socket->write(head(rule.status, "text/html; charset=utf-8", page.size()) + page);
        socket->disconnectFromHost();
        return;
    }
    case Kind::Drop:
        socket->disconnectFromHost();
        return;
    case Kind::Truncated:
        socket->write(head(200, "application/octet-stream", rule.claimedLength) + rule.body);
        socket->disconnectFromHost();
        return;
    case Kind::Stall:
        // Deliberately not closed: the wait ends when the client gives up or the server is
        // destroyed.
        socket->write(head(200, "application/octet-stream", rule.claimedLength) + rule.body);
        return;
    case Kind::Redirect:
        // A length of 0 tells the client that no body follows the redirect.
        socket->write(head(rule.status, {}, 0, "Location: " + rule.location.toUtf8() + "\r\n"));
        socket->disconnectFromHost();
        return;
    case Kind::Slow:
        sendSlow(socket, request, rule);
        return;
    case Kind::File:
        sendFile(socket, request, rule);
        return;
    }
}

// Answers with bodies that ranges may select (bytes and files): TestHttpServerBodies.cpp.
