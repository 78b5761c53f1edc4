#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <memory>

class QTcpSocket;
class QTimer;

// A small HTTP/1.1 server on 127.0.0.1 for tests and the demo. Every answer is sent with
// "Connection: close" unless keep-alive is on. What a path gets is chosen per path and can be
// changed while the server runs; paths without a rule are looked up in the served folder, if
// any, else 404. The query part never takes part in the lookup. Bytes and files are served with
// an ETag and answer Range requests (with If-Range): one range with a 206, several with a
// multipart/byteranges 206, unless a path's range behaviour says otherwise.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;                    // as sent: path and query, still percent-encoded
        QString path;                         // decoded, without the query
        QString query;                        // as sent, without the "?"
        QMap<QByteArray, QByteArray> headers; // names in lower case
    };

    explicit TestHttpServer(QObject* parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1; port 0 picks a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by pathAndQuery (which starts with "/").
    QUrl url(const QString& pathAndQuery) const;

    // 200 with Content-Length and the body.
    void serveBytes(const QString& path, const QByteArray& body,
                    const QByteArray& contentType = "application/octet-stream");
    // Files below folder answer every path that has no rule of its own; ".." never leaves it.
    void serveFolder(const QString& folder);
    // The status with a small HTML error page.
    void serveStatus(const QString& path, int status);
    // Reads the request, then closes the connection without any answer.
    void serveDrop(const QString& path);
    // Announces claimedLength bytes, sends body (shorter), then closes.
    void serveTruncated(const QString& path, const QByteArray& body, qint64 claimedLength);
    // Announces claimedLength bytes, sends firstPart, then sends nothing more and keeps the
    // connection open until the client gives up or the server is destroyed.
    void serveStall(const QString& path, const QByteArray& firstPart, qint64 claimedLength);
    // 302 (or status) with Location: location, a path on this server or any address.
    void serveRedirect(const QString& path, const QString& location, int status = 302);
    // As serveBytes (ranges and cut points included), the body in chunks of chunkSize, one every delayMs.
    void serveSlow(const QString& path, const QByteArray& body, int chunkSize, int delayMs);
    // 200 without Content-Length: the body ends when the connection closes.
    void serveUnsized(const QString& path, const QByteArray& body);
    // Forgets the path's rule (the folder or 404 answers it again).
    void clearRule(const QString& path);

    enum class RangeBehaviour
    {
        Honour,     // 206 with the rest, 416 past the end; a stale If-Range gets the whole file
        Ignore,     // always the whole file with 200
        WrongStart, // 206 whose Content-Range starts one byte after the asked offset
        SingleOnly, // one range is honoured; several in one request get the whole file with 200
    };
    // For bytes and files served on the path (also when the rule changes later).
    void setRangeBehaviour(const QString& path, RangeBehaviour behaviour);
    // Each offset once: the first answer whose body would pass it stops there and closes the
    // connection, as a dropped connection does. Offsets count from the start of the file.
    void cutAt(const QString& path, const QList<qint64>& offsets);
    // Body bytes handed to the network since the start (or the last clearRequests()).
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }
    // Everything of the answers with bytes and files: heads, bodies, multipart delimiters.
    qint64 bytesSent() const { return m_bytesSent; }
    // Answers with bytes and files keep the connection for the next request (unless the client
    // asks to close it); every other answer closes it as before.
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }
    // Bodies of bytes and files go out at most this fast, over all connections; 0: no limit.
    void setThrottle(qint64 bytesPerSecond);
    int connectionsAccepted() const { return m_connectionsAccepted; }
    // Requests with this method on the path get the status (with "Allow: GET") instead of their
    // answer, as servers that refuse HEAD do.
    void refuseMethod(const QString& path, const QByteArray& method, int status = 405);
    // Bytes and files on the path are sent with this Last-Modified date (as written here).
    void setLastModified(const QString& path, const QByteArray& httpDate);
    // Bytes and files on the path are sent without an ETag.
    void withholdEtag(const QString& path);

    QList<Request> requests() const { return m_requests; }
    // The requests for the file on the path; HEAD requests, which only ask about it, are left out
    // (requests() has every request).
    QList<Request> requestsFor(const QString& path) const;
    void clearRequests()
    {
        m_requests.clear();
        m_bodyBytesSent = 0;
        m_bytesSent = 0;
        m_connectionsAccepted = 0;
    }
    // Connections the server has accepted and not yet seen closed.
    int openConnections() const { return int(m_connections.size()); }

Q_SIGNALS:
    void requestReceived(const TestHttpServer::Request& request);

private:
    enum class Kind
    {
        Bytes,
        Status,
        Drop,
        Truncated,
        Stall,
        Redirect,
        Slow,
        File,
        Unsized
    };
    struct Rule
    {
        Kind kind = Kind::Status;
        QByteArray body;
        QByteArray contentType;
        int status = 404;
        qint64 claimedLength = -1;
        QString location;
        int chunkSize = 0;
        int delayMs = 0;
        QString filePath; // Kind::File: streamed from disk when answered
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    void sendFile(QTcpSocket* socket, const Request& request, const Rule& rule);
    void sendBytes(QTcpSocket* socket, const Request& request, const Rule& rule);
    void sendSlow(QTcpSocket* socket, const Request& request, const Rule& rule);
    struct Body; // TestHttpServerBodies.cpp
    // The head and the pieces of the body for the ranges asked (or the whole); false when the
    // answer is a 416 (already written).
    bool planBody(QTcpSocket* socket, const Request& request, const QByteArray& etag, Body* body);
    void pump(QTcpSocket* socket);
    void endOfAnswer(QTcpSocket* socket, bool close);
    void refillThrottle();
    Rule ruleFor(const QString& path) const;

    QTcpServer m_server;
    QHash<QString, Rule> m_rules;
    QString m_folder;
    QList<Request> m_requests;
    QHash<QTcpSocket*, QByteArray> m_pending; // bytes of a request still being read
    QSet<QTcpSocket*> m_connections;
    QHash<QString, RangeBehaviour> m_rangeBehaviour;
    QHash<QString, QList<qint64>> m_cuts;
    qint64 m_bodyBytesSent = 0;
    qint64 m_bytesSent = 0;
    bool m_keepAlive = false;
    int m_connectionsAccepted = 0;
    qint64 m_throttle = 0;
    qint64 m_budget = 0;
    QTimer* m_throttleTimer = nullptr;
    QElapsedTimer m_throttleClock;
    QHash<QTcpSocket*, std::shared_ptr<Body>> m_bodies; // answers still being sent
    QHash<QString, QHash<QByteArray, int>> m_refusedMethods;
    QHash<QString, QByteArray> m_lastModified;
    QSet<QString> m_withheldEtags;
};
