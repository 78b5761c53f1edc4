/*
 * Keeps track of which bytes of a file are held, words requests for others and reads the answers.
 * Set::missing() yields sorted gaps, the order merge() expects; batches() then splits a list into
 * portions that rangeHeader() can write. A Range excludes its end, while HTTP and ContentRange
 * include the last byte, so the conversion happens where headers are written or read.
 * MultipartReader is a state machine fed with network reads: it goes from Preamble through Headers
 * and Body to AfterBody, then back to Headers for another part or on to Done, and a failure is
 * final.
 */
#include "platform/ByteRanges.h"

#include <QRegularExpression>

#include <algorithm>

namespace ByteRanges {

void Set::add(qint64 begin, qint64 end)
{
    // Dropping empty and reversed ranges here keeps the set free of them.
    if (end <= begin)
        return;
    // The first range that ends at or after begin; every one from there that starts at or
    // before end is swallowed.
    auto first = std::lower_bound(m_ranges.begin(), m_ranges.end(), begin,
                                  [](const Range& r, qint64 value) { return r.end < value; });
    // With 0-10 and 20-30 held, add(10, 20) starts at 0-10, because its end is not below 10, and
    // also takes 20-30, because it starts at 20: one range 0-30 remains.
    auto last = first;
    while (last != m_ranges.end() && last->begin <= end) {
        begin = std::min(begin, last->begin);
        end = std::max(end, last->end);
        ++last;
    }
    // The index is taken before erase(), which may invalidate the iterators; it still marks the
    // right place for the insertion.
    const qsizetype at = first - m_ranges.begin();
    m_ranges.erase(first, last);
    m_ranges.insert(at, Range{begin, end});
}

bool Set::contains(qint64 begin, qint64 end) const
{
    if (end <= begin)
        return true;
    // Finds the first range that ends after begin. Touching ranges are always joined, so that one
    // range must cover the whole request: with 0-100 held, 50-100 is contained and 50-101 is not.
    const auto found = std::upper_bound(m_ranges.begin(), m_ranges.end(), begin,
                                        [](qint64 value, const Range& r) { return value < r.end; });
    return found != m_ranges.end() && found->begin <= begin && end <= found->end;
}

qint64 Set::bytes() const
{
    qint64 sum = 0;
    for (const Range& r : m_ranges)
        sum += r.length();
    return sum;
}

QList<Range> Set::missing(qint64 begin, qint64 end) const
{
    QList<Range> result;
    // Everything before this position is settled, either held or already reported. With 10-20 and
    // 30-40 held, missing(15, 50) moves it to 20, reports 20-30, moves it to 40 and reports 40-50
    // after the loop.
    qint64 at = begin;
    for (const Range& r : m_ranges) {
        if (r.end <= at)
            continue;
        if (r.begin >= end)
            break;
        if (r.begin > at)
            result << Range{at, r.begin};
        at = std::max(at, r.end);
    }
    if (at < end)
        result << Range{at, end};
    return result;
}

QByteArray Set::toText() const
{
    QByteArrayList parts;
    for (const Range& r : m_ranges)
        parts << QByteArray::number(r.begin) + '-' + QByteArray::number(r.end);
    return parts.join(',');
}

std::optional<Set> Set::parse(const QByteArray& text)
{
    Set set;
    // The empty set is written as an empty text, so this is a valid result and not an error.
    if (text.trimmed().isEmpty())
        return set;
    for (const QByteArray& part : text.trimmed().split(',')) {
        const QList<QByteArray> ends = part.split('-');
        bool okBegin = false;
        bool okEnd = false;
        const qint64 begin = ends.value(0).toLongLong(&okBegin);
        const qint64 end = ends.value(1).toLongLong(&okEnd);
        // value() gives an empty array for an absent piece, so the count can be checked last.
        // "-5-10" splits into three pieces and is refused.
        if (ends.size() != 2 || !okBegin || !okEnd || begin < 0 || end <= begin)
            return std::nullopt;
        // Going through add() sorts and joins ranges that come out of order or overlap.
        set.add(begin, end);
    }
    return set;
}

QList<Range> merge(const QList<Range>& sorted, qint64 gap)
{
    QList<Range> result;
    for (const Range& r : sorted) {
        // With a gap of 50, 0-100 and 150-200 become 0-200; with 49 they stay apart. An overlap
        // counts as a negative distance, and the larger end is kept in case the second range lies
        // inside the first.
        if (!result.isEmpty() && r.begin - result.last().end <= gap)
            result.last().end = std::max(result.last().end, r.end);
        else
            result << r;
    }
    return result;
}

QList<QList<Range>> batches(const QList<Range>& ranges, int maxRanges, int maxHeaderBytes)
{
    QList<QList<Range>> result;
    qsizetype headerBytes = 0;
    for (const Range& r : ranges) {
        // Counted with its own "bytes=" prefix, so the sum is never below the size of the joined
        // header: 0-100 counts as 10 bytes, for "bytes=0-99".
        const qsizetype bytes = rangeHeader({r}).size();
        // The empty check must come first, since last() needs an element. A single range above the
        // byte limit still gets a batch of its own.
        if (result.isEmpty() || result.last().size() >= maxRanges || headerBytes + bytes > maxHeaderBytes) {
            result.append(QList<Range>());
            headerBytes = 0;
        }
        result.last() << r;
        headerBytes += bytes;
    }
    return result;
}

// The ranges must not be empty: one with begin and end both 5 would be written as "5-4".
QByteArray rangeHeader(const QList<Range>& ranges)
{
    QByteArrayList parts;
    for (const Range& r : ranges)
        parts << QByteArray::number(r.begin) + '-' + QByteArray::number(r.end - 1);
    return "bytes=" + parts.join(',');
}

QByteArray suffixHeader(qint64 bytes)
{
    return "bytes=-" + QByteArray::number(bytes);
}

std::optional<ContentRange> parseContentRange(const QByteArray& value)
{
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    const ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                             match.captured(3).toLongLong()};
    // The last byte is inclusive and must lie below the total: "0-99/100" passes, "0-99/99" does
    // not.
    if (range.last < range.first || range.last >= range.total)
        return std::nullopt;
    return range;
}

QByteArray multipartBoundary(const QByteArray& contentType)
{
    const QList<QByteArray> fields = contentType.split(';');
    if (fields.value(0).trimmed().toLower() != "multipart/byteranges")
        return {};
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const QByteArray field = fields[i].trimmed();
        // Only the comparison ignores case; the boundary is cut from the original field, because
        // its case matters.
        if (field.toLower().startsWith("boundary=")) {
            QByteArray boundary = field.mid(9);
            if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"'))
                boundary = boundary.mid(1, boundary.size() - 2);
            return boundary;
        }
    }
    return {};
}

MultipartReader::MultipartReader(QByteArray boundary, Sink sink)
    : m_boundary("--" + std::move(boundary)), m_sink(std::move(sink))
{}

bool MultipartReader::failWith(const QByteArray& why)
{
    m_state = State::Failed;
    m_error = why;
    return false;
}

// Works through the buffer until a state needs more bytes. Returning true then means "go on
// feeding"; only finished() tells that the closing delimiter was seen.
bool MultipartReader::feed(const QByteArray& bytes)
{
    if (m_state == State::Failed)
        return false;
    if (m_state == State::Done)
        return true; // the epilogue is ignored
    m_buffer += bytes;
    for (;;) {
        switch (m_state) {
        case State::Preamble:
        case State::AfterBody: {
            // The delimiter, then "--" for the end or a line break before the next part's head.
            const qsizetype at = m_buffer.indexOf(m_boundary);
            if (at < 0) {
                // The buffer is kept whole while waiting, so a delimiter split between two reads
                // is still found.
                if (m_buffer.size() > 4096)
                    return failWith("no boundary");
                return true;
            }
            // Only white space, such as the line break that ends the data, may follow a part;
            // before the first part any text is skipped.
            if (m_state == State::AfterBody && m_buffer.left(at).trimmed().size() > 0)
                return failWith("bytes after a part's data");
            const qsizetype after = at + m_boundary.size();
            // These two bytes tell the end from another part, so nothing is decided until both are
            // there.
            if (m_buffer.size() < after + 2)
                return true;
            if (m_buffer.mid(after, 2) == "--") {
                m_state = State::Done;
                m_buffer.clear();
                return true;
            }
            const qsizetype lineEnd = m_buffer.indexOf("\r\n", after);
            if (lineEnd < 0)
                return true;
            m_buffer.remove(0, lineEnd + 2);
            m_state = State::Headers;
            break;
        }
        case State::Headers: {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > 8192)
                    return failWith("part head too long");
                return true;
            }
            std::optional<ContentRange> range;
            // Splitting at "\n" leaves a "\r" on the lines, which parseContentRange() trims away.
            for (const QByteArray& line : m_buffer.left(end).split('\n')) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "content-range")
                    range = parseContentRange(line.mid(colon + 1));
            }
            if (!range)
                return failWith("part without a Content-Range");
            // The first part finds -1 here and sets the total that later parts must repeat.
            if (m_total >= 0 && range->total != m_total)
                return failWith("parts disagree about the file's size");
            m_total = range->total;
            m_offset = range->first;
            m_left = range->last - range->first + 1;
            m_buffer.remove(0, end + 4);
            m_state = State::Body;
            break;
        }
        case State::Body: {
            if (m_buffer.isEmpty())
                return true;
            // The length comes from Content-Range and not from a search for the delimiter, so data
            // that happens to contain the boundary's text passes through intact.
            const qsizetype take = qsizetype(std::min<qint64>(m_left, m_buffer.size()));
            const QByteArray piece = take == m_buffer.size() ? m_buffer : m_buffer.left(take);
            if (!m_sink(m_offset, piece))
                return failWith("could not keep a part");
            m_buffer.remove(0, take);
            m_offset += take;
            m_left -= take;
            // More is due only when the whole buffer was taken, so there is nothing left to work
            // on until the next read.
            if (m_left > 0)
                return true;
            m_state = State::AfterBody;
            break;
        }
        case State::Done:
            return true;
        case State::Failed:
            return false;
        }
    }
}

} // namespace ByteRanges
