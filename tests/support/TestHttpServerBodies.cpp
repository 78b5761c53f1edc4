// The answers of TestHttpServer that carry bytes or a file: the whole, one range, or several
// ranges as multipart/byteranges; sent a slice at a time, within the throttle, keeping the
// connection for the next request where asked.
#include "tests/support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

namespace {

// The most that pump() reads and writes in one pass of its loop. Without a throttle it also serves
// as the allowance, so only this and the rest of the segment limit a slice. The queue is checked
// before a slice is added, so a socket may hold up to one slice more than kQueueBytes.
constexpr qint64 kChunkBytes = 256 * 1024;
// A body is read only while the socket has less than this still to send, so that a large file
// is never held in memory nor queued in the socket's buffer whole.
constexpr qint64 kQueueBytes = 1024 * 1024;
// Only how often the budget is refilled: refillThrottle() measures the time that really passed, so
// a late tick does not lower the rate as long as the cap there is not reached.
constexpr int kThrottleTickMs = 10;
// Nothing searches the served bytes for this text, so a body used with several ranges must not
// contain it.
const QByteArray kBoundary = "tqcn-test-boundary-5f3a";

// "bytes=a-b,c-,-n" against a file of size bytes: the satisfiable ranges (inclusive ends), an
// empty list when none is, nothing when the header is absent or not of this form.
std::optional<QList<QPair<qint64, qint64>>> parseRanges(const QByteArray& header, qint64 size)
{
    if (!header.startsWith("bytes="))
        return std::nullopt;
    // Ranges stay in the order asked and are neither merged nor sorted; bytes in two overlapping
    // ranges are sent twice.
    QList<QPair<qint64, qint64>> result;
    for (const QByteArray& rawPart : header.mid(6).split(',')) {
        const QByteArray part = rawPart.trimmed();
        const qsizetype dash = part.indexOf('-');
        if (dash < 0)
            return std::nullopt;
        bool okFirst = false;
        bool okLast = false;
        const qint64 first = part.left(dash).toLongLong(&okFirst);
        const qint64 last = part.mid(dash + 1).toLongLong(&okLast);
        // Of 1000 bytes, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
        if (dash == 0) { // the last n bytes
            if (!okLast || last <= 0)
                return std::nullopt;
            // An empty file has no last byte to give; the range is left out, and if no other
            // remains the answer is a 416.
            if (size > 0)
                result.append({qMax<qint64>(0, size - last), size - 1});
            continue;
        }
        // An end that fails to parse counts only when something follows the dash, so "500-" is
        // accepted. One bad part such as "5-3" discards the whole header, and the file is then
        // sent whole.
        if (!okFirst || first < 0 || (dash + 1 < part.size() && (!okLast || last < first)))
            return std::nullopt;
        if (first >= size)
            continue;
        // Of 1000 bytes, both "900-" and "900-2000" give 900 to 999.
        result.append({first, dash + 1 < part.size() ? qMin(last, size - 1) : size - 1});
    }
    return result;
}

// Each line in extra must end with its own CRLF, because the Connection line follows directly. The
// length has to match the planned body: on a kept connection it is all that tells the client where
// this answer ends.
QByteArray answerHead(int status, qint64 length, const QByteArray& extra, bool close)
{
    const QByteArray reason = status == 200   ? "OK"
                              : status == 206 ? "Partial Content"
                                              : "Range Not Satisfiable";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Length: " + QByteArray::number(length) + "\r\n" + extra +
           (close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n");
}

// The tag depends on the bytes alone, so serving the same body again keeps an earlier If-Range
// valid. The quotes belong to the value, as planBody() compares it whole.
QByteArray etagOfBytes(const QByteArray& bytes)
{
    return '"' + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(16) + '"';
}

} // namespace

// One answer under way: planBody() fills in the segments, then pump() or the timer of sendSlow()
// moves next and at through them, so sending can stop after any slice and resume there.
struct TestHttpServer::Body
{
    struct Segment
    {
        QByteArray literal; // sent as it is when not empty
        // The end is exclusive here but inclusive in parseRanges(), hence the "last + 1" where
        // segments are built.
        qint64 from = 0;    // else the source's bytes [from, to)
        qint64 to = 0;
    };
    QByteArray bytes;            // the source, for bytes
    std::unique_ptr<QFile> file; // or for a file
    qint64 size = 0;
    QList<Segment> segments;
    qsizetype next = 0;
    // An offset into the source, not counted from the segment's start; -1 means the segment has
    // not been begun, since 0 is a real offset.
    qint64 at = -1; // within the current segment
    bool close = true;
};

void TestHttpServer::setThrottle(qint64 bytesPerSecond)
{
    m_throttle = qMax<qint64>(0, bytesPerSecond);
    // Nothing saved up at the old rate may be spent at the new one.
    m_budget = 0;
    if (m_throttle == 0) {
        delete m_throttleTimer;
        m_throttleTimer = nullptr;
        return;
    }
    if (!m_throttleTimer) {
        m_throttleTimer = new QTimer(this);
        m_throttleTimer->setTimerType(Qt::PreciseTimer);
        connect(m_throttleTimer, &QTimer::timeout, this, &TestHttpServer::refillThrottle);
        m_throttleTimer->start(kThrottleTickMs);
    }
    // Started anew with each rate, so the first refill counts only time spent under it.
    m_throttleClock.start();
}

// At 1,000,000 bytes per second a tick after 10 ms adds 10,000 bytes, and the budget never exceeds
// 100,000.
void TestHttpServer::refillThrottle()
{
    const qint64 nanoseconds = m_throttleClock.nsecsElapsed();
    m_throttleClock.restart();
    // At most a tenth of a second's worth saved up, so that an idle pause is no burst later.
    m_budget = qMin(m_budget + m_throttle * nanoseconds / 1'000'000'000, m_throttle / 10);
    // A copy of the keys, because pump() removes finished answers from m_bodies. The sockets share
    // one budget, so an early one may leave nothing for the others until a later tick.
    const QList<QTcpSocket*> sockets = m_bodies.keys();
    for (QTcpSocket* socket : sockets)
        pump(socket);
}

// Expects body->size to be set. The head is written at once, outside the throttle, and before cut
// points are applied: it still announces the full length, so a cut looks to the client like a lost
// connection.
bool TestHttpServer::planBody(QTcpSocket* socket, const Request& request, const QByteArray& etag, Body* body)
{
    const RangeBehaviour behaviour = m_rangeBehaviour.value(request.path, RangeBehaviour::Honour);
    // Compared with the ETag only; a date here never matches and so brings the whole file.
    const QByteArray ifRange = request.headers.value("if-range");
    const QByteArray contentType = "Content-Type: application/octet-stream\r\n";
    QByteArray extra = "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\n";
    if (m_withheldEtags.contains(request.path))
        extra = "Accept-Ranges: bytes\r\n";
    if (m_lastModified.contains(request.path))
        extra += "Last-Modified: " + m_lastModified.value(request.path) + "\r\n";
    body->close = !m_keepAlive || request.headers.value("connection").toLower() == "close";
    const std::optional<QList<QPair<qint64, qint64>>> ranges =
        parseRanges(request.headers.value("range"), body->size);
    QByteArray head;
    // These cases come before the check for an empty list, so Ignore or a stale If-Range gives a
    // 200 even for a range past the end. The test of ranges must stay first, as the last one reads
    // its size.
    if (!ranges || behaviour == RangeBehaviour::Ignore || (!ifRange.isEmpty() && ifRange != etag) ||
        (behaviour == RangeBehaviour::SingleOnly && ranges->size() > 1)) {
        head = answerHead(200, body->size, contentType + extra, body->close);
        body->segments << Body::Segment{{}, 0, body->size};
    } else if (ranges->isEmpty()) {
        const QByteArray page = "<!DOCTYPE html>\n<html><body><h1>416</h1></body></html>\n";
        const QByteArray text = answerHead(416, page.size(),
                                           "Content-Type: text/html\r\nContent-Range: bytes */" +
                                               QByteArray::number(body->size) + "\r\n",
                                           true) +
                                page;
        socket->write(text);
        m_bytesSent += text.size();
        socket->disconnectFromHost();
        return false;
    } else if (ranges->size() == 1) {
        const auto [first, last] = ranges->first();
        // Only the announced start is shifted. For "bytes=500-" of 1000 bytes the head says
        // 501-999/1000, yet the 500 bytes from offset 500 are sent.
        const qint64 shown = behaviour == RangeBehaviour::WrongStart ? first + 1 : first;
        head = answerHead(206, last - first + 1,
                          contentType + extra + "Content-Range: bytes " + QByteArray::number(shown) + '-' +
                              QByteArray::number(last) + '/' + QByteArray::number(body->size) + "\r\n",
                          body->close);
        body->segments << Body::Segment{{}, first, last + 1};
    } else {
        // Content-Length covers the whole multipart body, so delimiters and part heads are counted
        // along with the ranges.
        qint64 length = 0;
        for (const auto& [first, last] : *ranges) {
            const QByteArray partHead =
                "\r\n--" + kBoundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                QByteArray::number(body->size) + "\r\n\r\n";
            body->segments << Body::Segment{partHead, 0, 0} << Body::Segment{{}, first, last + 1};
            length += partHead.size() + (last - first + 1);
        }
        const QByteArray closing = "\r\n--" + kBoundary + "--\r\n";
        body->segments << Body::Segment{closing, 0, 0};
        length += closing.size();
        head = answerHead(206, length,
                          "Content-Type: multipart/byteranges; boundary=" + kBoundary + "\r\n" + extra,
                          body->close);
    }
    socket->write(head);
    m_bytesSent += head.size();
    // The head of a GET answer, without its body.
    if (request.method == "HEAD") {
        // With no segments left the sender goes straight to endOfAnswer(). Returning here also
        // leaves the cut points for a later GET.
        body->segments.clear();
        return true;
    }

    // A cut point inside a range ends the answer there, and the connection with it.
    auto cuts = m_cuts.find(request.path);
    if (cuts != m_cuts.end()) {
        for (qsizetype s = 0; s < body->segments.size(); ++s) {
            Body::Segment& segment = body->segments[s];
            if (!segment.literal.isEmpty())
                continue;
            for (qsizetype i = 0; i < cuts->size(); ++i) {
                const qint64 cut = cuts->at(i);
                // Strictly inside: a client resuming at 300 is not stopped at 300 again. With cuts
                // 300 and 600 on 1000 bytes, the first GET ends at 300 and one resumed from there
                // ends at 600. Offsets are tried in the order given, not by size.
                if (cut > segment.from && cut < segment.to) {
                    cuts->removeAt(i);
                    segment.to = cut;
                    body->segments.resize(s + 1);
                    // Even with keep-alive on, since the client would otherwise wait for the rest
                    // of the announced length.
                    body->close = true;
                    return true;
                }
            }
        }
    }
    return true;
}

void TestHttpServer::sendBytes(QTcpSocket* socket, const Request& request, const Rule& rule)
{
    auto body = std::make_shared<Body>();
    body->bytes = rule.body;
    body->size = rule.body.size();
    if (!planBody(socket, request, etagOfBytes(rule.body), body.get()))
        return;
    // Registered first, because pump() finds the answer through m_bodies.
    m_bodies.insert(socket, body);
    pump(socket);
}

// The answer is held by the timer's lambda and not by m_bodies, so pump() and the throttle never
// touch it. The timer is a child of the socket and ends with it.
void TestHttpServer::sendSlow(QTcpSocket* socket, const Request& request, const Rule& rule)
{
    auto body = std::make_shared<Body>();
    body->bytes = rule.body;
    body->size = rule.body.size();
    if (!planBody(socket, request, etagOfBytes(rule.body), body.get()))
        return;
    auto* timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, chunkSize = rule.chunkSize] {
        // One chunk of the body's bytes per tick; the heads of a multipart answer go along.
        qint64 left = qMax(1, chunkSize);
        // A chunk may span segments: with a chunk size of 100 and 30 bytes left in one range,
        // those 30 go out, then the next part's head, then 70 bytes of the next range.
        while (body->next < body->segments.size() && left > 0) {
            Body::Segment& segment = body->segments[body->next];
            if (!segment.literal.isEmpty()) {
                socket->write(segment.literal);
                m_bytesSent += segment.literal.size();
                ++body->next;
                continue;
            }
            if (body->at < 0)
                body->at = segment.from;
            const QByteArray chunk = body->bytes.mid(body->at, qMin(left, segment.to - body->at));
            socket->write(chunk);
            m_bodyBytesSent += chunk.size();
            m_bytesSent += chunk.size();
            left -= chunk.size();
            body->at += chunk.size();
            if (body->at >= segment.to) {
                ++body->next;
                body->at = -1;
            }
        }
        if (body->next < body->segments.size())
            return;
        timer->stop();
        // Not deleted directly, as this lambda is running from the timer's own signal and the
        // connection owns its captures.
        timer->deleteLater();
        endOfAnswer(socket, body->close);
    });
    timer->start(rule.delayMs);
}

void TestHttpServer::sendFile(QTcpSocket* socket, const Request& request, const Rule& rule)
{
    auto body = std::make_shared<Body>();
    body->file = std::make_unique<QFile>(rule.filePath);
    if (!body->file->open(QIODevice::ReadOnly)) {
        const QByteArray text = answerHead(403, 0, {}, true);
        socket->write(text);
        socket->disconnectFromHost();
        return;
    }
    // Exactly the announced length goes out even if the file changes meanwhile; a file that
    // shrinks or fails to read ends the body early, which the client sees as truncated.
    body->size = body->file->size();
    const QFileInfo info(rule.filePath);
    // Made from size and modification time, so the file need not be read for it; rewriting the
    // file normally makes an earlier If-Range stale.
    const QByteArray etag = '"' + QByteArray::number(info.size(), 16) + '-' +
                            QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '"';
    if (!planBody(socket, request, etag, body.get()))
        return;
    m_bodies.insert(socket, body);
    pump(socket);
}

// Sends as much as the queue and the budget allow, then returns. It is called when an answer
// starts, on bytesWritten and on each throttle tick, and goes on from body->next and body->at.
void TestHttpServer::pump(QTcpSocket* socket)
{
    // This copy keeps the body alive after its entry is removed below.
    const std::shared_ptr<Body> body = m_bodies.value(socket);
    if (!body)
        return;
    // A kept connection carries several answers on one socket; the property makes sure the signal
    // is connected only once.
    if (!socket->property("tqcnPumped").toBool()) {
        socket->setProperty("tqcnPumped", true);
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
    }
    while (body->next < body->segments.size()) {
        if (socket->bytesToWrite() >= kQueueBytes)
            return; // bytesWritten comes back
        const qint64 allowance = m_throttle > 0 ? m_budget : kChunkBytes;
        if (allowance <= 0)
            return; // the throttle's tick comes back
        Body::Segment& segment = body->segments[body->next];
        // Literals are never split, so they may push the budget below zero; later ticks make up
        // for it before more is sent.
        if (!segment.literal.isEmpty()) {
            socket->write(segment.literal);
            m_bytesSent += segment.literal.size();
            if (m_throttle > 0)
                m_budget -= segment.literal.size();
            ++body->next;
            continue;
        }
        if (body->at < 0)
            body->at = segment.from;
        const qint64 n = qMin(qMin(kChunkBytes, allowance), segment.to - body->at);
        QByteArray chunk;
        if (body->file) {
            if (body->file->seek(body->at))
                chunk = body->file->read(n);
        } else {
            chunk = body->bytes.mid(body->at, n);
        }
        // Bytes were due but none came: the file has shrunk or cannot be read. An empty body has n
        // equal to 0 and must pass on to the normal end.
        if (chunk.isEmpty() && n > 0) {
            m_bodies.remove(socket);
            socket->disconnectFromHost();
            return;
        }
        socket->write(chunk);
        m_bodyBytesSent += chunk.size();
        m_bytesSent += chunk.size();
        if (m_throttle > 0)
            m_budget -= chunk.size();
        body->at += chunk.size();
        if (body->at >= segment.to) {
            ++body->next;
            body->at = -1;
        }
    }
    // Removed before the answer ends, so a later bytesWritten finds nothing to pump and cannot end
    // it twice.
    m_bodies.remove(socket);
    endOfAnswer(socket, body->close);
}

void TestHttpServer::endOfAnswer(QTcpSocket* socket, bool close)
{
    if (close) {
        socket->disconnectFromHost();
        return;
    }
    // The next request on this connection.
    m_pending.insert(socket, {});
    // The next request may have arrived while this answer was being sent, with no further
    // readyRead to announce it. Going through the event loop lets the current calls return first,
    // and the socket as context cancels this if it is destroyed.
    QTimer::singleShot(0, socket, [this, socket] {
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    });
}
