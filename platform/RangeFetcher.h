#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace ByteRanges {
class MultipartReader;
}

// Asks one web server for byte ranges of one file, one request at a time over one network
// manager, so that the connection is kept alive between requests. Single-range answers and
// multipart/byteranges answers are both taken apart into (offset, bytes) for the caller; an
// answer with the whole file (status 200) is not read but reported, so that the caller can
// decide what to do instead.
class RangeFetcher : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        enum class Kind
        {
            Ranges,    // 206: every byte of the body went to the sink
            WholeFile, // 200: the server ignored the ranges (or the If-Range validator no longer fits)
            Failed,
        };
        Kind kind = Kind::Failed;
        int status = 0;
        qint64 total = -1;    // from Content-Range
        QByteArray validator; // ETag, else Last-Modified
        bool transient = false;
        bool cancelled = false;
        QString error;  // for the player, in Chinese
        QString detail; // for the log
        qint64 bodyBytes = 0;
    };
    // Returns false to stop the request (the answer is then Failed, not transient).
    using Sink = std::function<bool(qint64 offset, const QByteArray& bytes)>;
    using Done = std::function<void(const Answer&)>;

    RangeFetcher(QUrl url, int stallTimeoutMs, QObject* parent = nullptr);
    ~RangeFetcher() override;

    // rangeHeader as built by ByteRanges ("bytes=..."); ifRange may be empty. done comes later,
    // once, on this object's thread.
    void get(const QByteArray& rangeHeader, const QByteArray& ifRange, Sink sink, Done done);
    void abort();
    bool isRunning() const;
    // Requests made and network connections the manager was seen to open (for the log).
    int requests() const { return m_requests; }

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void fail(Answer::Kind kind, const QString& detail, bool transient);
    void end(Answer answer);

    QUrl m_url;
    int m_stallTimeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QNetworkReply* m_reply = nullptr;
    std::unique_ptr<QTimer> m_stallTimer;
    std::unique_ptr<ByteRanges::MultipartReader> m_multipart;
    Sink m_sink;
    Done m_done;
    Answer m_answer;
    bool m_headRead = false;
    bool m_stopped = false;
    bool m_cancelled = false;
    bool m_stalled = false;
    qint64 m_nextOffset = 0;
    qint64 m_end = 0;
    int m_requests = 0;
};
