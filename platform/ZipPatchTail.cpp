// The first steps of a patch download: the end of the new package, its end records and its
// central directory, read by ranges (or taken from a part an earlier attempt left).
#include "platform/RangeFetcher.h"
#include "platform/ZipPatchDownload.h"

#include <memory>

namespace {

// The first request asks for this much of the file's end: the end records and the directory of a
// package of several hundred members; a larger directory takes a second request.
constexpr qint64 kTailBytes = 64 * 1024;

} // namespace

// Asks for the last byte alone and throws it away: the answer's total and validator are what
// matters. If both match the record, the tail begin read from the part is used as if it had just
// been fetched.
void ZipPatchDownload::checkKeptTail(qint64 tailStart, qint64 total, const QByteArray& validator)
{
    m_fetcher->get(
        ByteRanges::suffixHeader(1), {}, [](qint64, const QByteArray&) { return true; },
        [this, tailStart, total, validator](const RangeFetcher::Answer& answer) {
            m_networkBytes += answer.bodyBytes;
            if (answer.kind == RangeFetcher::Answer::Kind::WholeFile)
                return fallBack(QStringLiteral("服务器对分段请求返回了整个文件（状态 200）："
                                               "它不支持分段，或者文件已变"));
            if (answer.kind == RangeFetcher::Answer::Kind::Failed)
                return networkFailure(QStringLiteral("汉化包末尾"), answer.transient, answer.cancelled,
                                      answer.detail, answer.error);
            if (answer.total != total || answer.validator != validator) {
                log(QStringLiteral("差量下载 %1：服务器上的文件已不是已下载部分所属的那个")
                        .arg(m_url.toString()));
                // m_total and m_validator are still unset here, so after the old files and tail
                // are dropped, askTail starts as it would without any part.
                discard(m_target);
                m_tail.clear();
                return askTail(-1);
            }
            m_total = total;
            m_validator = validator;
            m_tailStart = tailStart;
            readDirectory();
        });
}

// The end of the file, from `from` up to what was read before (from < 0: the last kTailBytes).
void ZipPatchDownload::askTail(qint64 from)
{
    // Shared pointers, because both callbacks use the buffer after this function has returned.
    auto chunk = std::make_shared<QByteArray>();
    auto chunkStart = std::make_shared<qint64>(-1);
    const QByteArray header = from < 0 ? ByteRanges::suffixHeader(kTailBytes)
                                       : ByteRanges::rangeHeader({ByteRanges::Range{from, m_tailStart}});
    m_fetcher->get(
        header, m_validator,
        [chunk, chunkStart](qint64 offset, const QByteArray& bytes) {
            if (*chunkStart < 0)
                *chunkStart = offset;
            // Chunks must follow one another without a gap: with a start of 1000 and 200 bytes
            // held, the next must begin at 1200. The second test caps what one request may hold in
            // memory at 64 MiB.
            if (offset != *chunkStart + chunk->size() || chunk->size() + bytes.size() > 64 * 1024 * 1024)
                return false;
            *chunk += bytes;
            return true;
        },
        [this, from, chunk, chunkStart](const RangeFetcher::Answer& answer) {
            m_networkBytes += answer.bodyBytes;
            if (answer.kind == RangeFetcher::Answer::Kind::WholeFile)
                return fallBack(QStringLiteral("服务器对分段请求返回了整个文件（状态 200）："
                                               "它不支持分段"));
            if (answer.kind == RangeFetcher::Answer::Kind::Failed)
                return networkFailure(QStringLiteral("汉化包末尾"), answer.transient, answer.cancelled,
                                      answer.detail, answer.error);
            if (m_total >= 0 && answer.total != m_total)
                return fallBack(
                    QStringLiteral("大小不一致：现在 %1 字节，先前 %2 字节").arg(answer.total).arg(m_total));
            // The first answer fixes size and validator; a second request is held to them, so the
            // two stretches cannot come from files of different size.
            if (from < 0) {
                m_total = answer.total;
                m_validator = answer.validator;
            }
            const qint64 end = from < 0 ? m_total : m_tailStart;
            // The new bytes must end exactly where the known tail begins, or prepending them would
            // shift every offset. The start is checked only for an explicit range, since a file
            // shorter than kTailBytes yields less than was asked for.
            if (*chunkStart < 0 || *chunkStart + chunk->size() != end || (from >= 0 && *chunkStart != from))
                return fallBack(QStringLiteral("汉化包末尾没有按请求返回"));
            m_tail.prepend(*chunk);
            m_tailStart = *chunkStart;
            if (m_options.maxBytes >= 0 && m_total > m_options.maxBytes)
                return fallBack(QStringLiteral("%1 字节超过上限").arg(m_total));
            readDirectory();
        });
}

// Runs again from the top after each extension of the tail. For a file of 200000 bytes the first
// tail starts at 134464; if the directory begins at 120000, askTail fetches [120000, 134464) and
// this function then finds all of it in m_tail.
void ZipPatchDownload::readDirectory()
{
    QString error;
    quint64 needFrom = 0;
    const std::optional<ZipDirectory::EndRecords> end =
        ZipDirectory::findEndRecords(m_tail, quint64(m_total), &error, &needFrom);
    if (!end) {
        // Asking only for an offset before the present start makes the tail grow with each
        // request, so this cannot go round forever.
        if (needFrom > 0 && qint64(needFrom) < m_tailStart)
            return askTail(qint64(needFrom));
        return fallBack(QStringLiteral("新汉化包的结束记录：") + error);
    }
    if (qint64(end->directoryOffset) < m_tailStart)
        return askTail(qint64(end->directoryOffset));
    // File offsets become positions in m_tail by subtracting m_tailStart: a directory at 150000 in
    // a tail from 134464 starts at 15536.
    const std::optional<QList<ZipDirectory::Member>> members = ZipDirectory::parseDirectory(
        m_tail.mid(qsizetype(end->directoryOffset - quint64(m_tailStart)), qsizetype(end->directorySize)),
        *end, &error);
    if (!members)
        return fallBack(QStringLiteral("新汉化包的中央目录：") + error);
    m_remote.size = quint64(m_total);
    m_remote.end = *end;
    m_remote.members = *members;
    makePlan();
}
