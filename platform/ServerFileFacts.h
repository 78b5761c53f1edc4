#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// What a web server says of one file as it serves it now, learned without downloading the file.
struct ServerFileFacts
{
    enum class Outcome
    {
        Ok,          // the server answered for the file: the fields below are what it said
        Unreachable, // no answer: no connection, a dropped one, or none within the time limit
        ErrorStatus, // an answer that says nothing of the file (404, 5xx, a redirect not followed)
    };
    Outcome outcome = Outcome::Unreachable;
    int httpStatus = 0;      // of the last answer; 0 when none came
    QByteArray etag;         // as sent, a weak one with its "W/"; empty when none
    QByteArray lastModified; // as sent; empty when none
    qint64 size = -1;        // of the whole file; -1 when the server did not say
    bool timedOut = false;   // Unreachable because the time limit ran out
    bool rangedGet = false;  // HEAD was refused: the answer to a request for the first byte
    QString detail;          // why it is not Ok, for the log

    bool hasValidator() const { return !etag.isEmpty() || !lastModified.isEmpty(); }
    // One line for the log: status, validators, size, and what went wrong.
    QString logText() const;
};

// Asks a server for the facts of one file: a HEAD request, or, where the server refuses HEAD
// (405, 501), a GET for the first byte only, whose Content-Range carries the size. Asynchronous:
// start() returns at once and finished() comes later on the caller's thread, exactly once per
// start(). Redirects are followed, never from https to http. The system's proxy settings are used.
class ServerFileProbe : public QObject
{
    Q_OBJECT
public:
    // timeoutMs bounds the whole probe, redirects and the fallback included.
    explicit ServerFileProbe(QUrl url, int timeoutMs = 15000, QObject* parent = nullptr);
    // A probe still running is aborted; finished() is not emitted then.
    ~ServerFileProbe() override;

    void start();
    bool isRunning() const;

Q_SIGNALS:
    void finished(const ServerFileFacts& facts);

private:
    enum class Method
    {
        Head,
        FirstByte,
    };
    void send(Method method, const QUrl& url);
    void onAnswer(QNetworkReply* reply);
    void onReplyFinished(QNetworkReply* reply);
    void onTimeout();
    void finish(ServerFileFacts facts);
    void dropReply();

    QUrl m_url;
    int m_timeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QTimer> m_timer;
    QNetworkReply* m_reply = nullptr;
    Method m_method = Method::Head;
    int m_redirects = 0;
    bool m_running = false;
};
