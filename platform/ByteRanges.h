#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>

// Byte ranges of one file: sets of them, merging neighbours, the HTTP Range header, and the
// answers a server gives to it (Content-Range, multipart/byteranges).
namespace ByteRanges {

struct Range
{
    qint64 begin = 0;
    qint64 end = 0; // one past the last byte
    qint64 length() const { return end - begin; }
    friend bool operator==(const Range&, const Range&) = default;
};

// Sorted, disjoint, non-empty ranges; neighbours that touch are one range.
class Set
{
public:
    void add(qint64 begin, qint64 end);
    void add(const Range& range) { add(range.begin, range.end); }
    bool contains(qint64 begin, qint64 end) const;
    qint64 bytes() const;
    const QList<Range>& ranges() const { return m_ranges; }
    // What of [begin, end) this set does not hold.
    QList<Range> missing(qint64 begin, qint64 end) const;
    // "0-99,200-299" (ends exclusive); parse() returns nothing for anything else.
    QByteArray toText() const;
    static std::optional<Set> parse(const QByteArray& text);

private:
    QList<Range> m_ranges;
};

// Joins sorted ranges whose gap is at most `gap` bytes: the gap is fetched too, which costs less
// than another range when it is small.
QList<Range> merge(const QList<Range>& sorted, qint64 gap);

// Splits ranges into requests of at most maxRanges ranges and at most maxHeaderBytes of Range
// header each: servers refuse long header lines or too many ranges (Apache answers more than
// 200 with the whole file).
QList<QList<Range>> batches(const QList<Range>& ranges, int maxRanges, int maxHeaderBytes);

// "bytes=0-99,200-299" (inclusive ends, as HTTP writes them).
QByteArray rangeHeader(const QList<Range>& ranges);
// "bytes=-N": the last N bytes.
QByteArray suffixHeader(qint64 bytes);

struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1; // inclusive
    qint64 total = -1;
};
// "bytes first-last/total"; nothing for another form (an unknown total included).
std::optional<ContentRange> parseContentRange(const QByteArray& value);

// The boundary of a "multipart/byteranges; boundary=..." content type; empty for another type.
QByteArray multipartBoundary(const QByteArray& contentType);

// Reads a multipart/byteranges body as it arrives and hands each part's bytes on with their
// offset in the file, so that nothing larger than one network read is held.
class MultipartReader
{
public:
    using Sink = std::function<bool(qint64 offset, const QByteArray& bytes)>;
    MultipartReader(QByteArray boundary, Sink sink);
    // False once the body does not follow the format (or the sink refused); error() says why.
    bool feed(const QByteArray& bytes);
    bool finished() const { return m_state == State::Done; }
    const QByteArray& error() const { return m_error; }
    qint64 total() const { return m_total; } // the total of the parts' Content-Range, -1 before

private:
    enum class State
    {
        Preamble,
        Headers,
        Body,
        AfterBody,
        Done,
        Failed
    };
    bool failWith(const QByteArray& why);

    QByteArray m_boundary;
    Sink m_sink;
    State m_state = State::Preamble;
    QByteArray m_buffer;
    qint64 m_offset = 0;
    qint64 m_left = 0;
    qint64 m_total = -1;
    QByteArray m_error;
};

} // namespace ByteRanges
