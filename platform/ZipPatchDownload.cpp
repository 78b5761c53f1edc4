/*
 * Drives a patch download as a chain in which one step starts the next: begin obtains the end of
 * the remote file, makePlan divides the file into local pieces and ranges to fetch, and copyNext,
 * fetchNext, verifyNext and commit follow. Fetcher callbacks and zero-delay timers carry the chain
 * along. The steps share m_have, which tells what bytes of the part are already in place and is
 * saved so that a later attempt can skip them. A run finishes in end(); fallBack drops the part on
 * the way there, while networkFailure may instead schedule begin again.
 */
#include "platform/ZipPatchDownload.h"

#include "platform/PatchRecord.h"
#include "platform/RangeFetcher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

namespace {

// Copying from an earlier package and checking the digest go in slices of this size, so that the
// caller's thread (the window's) keeps answering in between.
constexpr qint64 kSliceBytes = 4 * 1024 * 1024;
// Progress signals come at most ten times a second, except where reportProgress is forced.
constexpr qint64 kProgressIntervalMs = 100;
// How often the record of what arrived is written while a long range arrives.
constexpr qint64 kSaveIntervalMs = 1000;
// Limits how many ranges go into one request, together with maxRangesPerRequest; web servers
// commonly refuse overlong header lines.
constexpr int kMaxRangeHeaderBytes = 4000;

QString partPathOf(const QString& target)
{
    return target + QStringLiteral(".part");
}

} // namespace

ZipPatchDownload::ZipPatchDownload(QUrl url, QString targetPath, ZipPatchOptions options, QObject* parent)
    : QObject(parent), m_url(std::move(url)), m_target(std::move(targetPath)), m_options(std::move(options))
{}

// Bytes that arrived since the last periodic save are in the part but not in its record, so the
// record is written once more while m_part still exists.
ZipPatchDownload::~ZipPatchDownload()
{
    if (m_running && m_part && m_part->isOpen())
        saveRecord();
}

// For a target "a.zip" the part is "a.zip.part" and its record "a.zip.part.delta".
QString ZipPatchDownload::recordPath(const QString& targetPath)
{
    return targetPath + QStringLiteral(".part.delta");
}

// The part should be closed before this is called, since Windows does not remove an open file. A
// file that does not exist is no problem: the results of both removals are ignored.
void ZipPatchDownload::discard(const QString& targetPath)
{
    QFile::remove(partPathOf(targetPath));
    QFile::remove(recordPath(targetPath));
}

// Sets what lasts for the whole run. The retry count, the network bytes and the choice of
// multi-range requests carry over from one attempt to the next, whereas begin resets what belongs
// to a single attempt.
void ZipPatchDownload::start()
{
    if (m_running)
        return;
    m_running = true;
    m_cancelled = false;
    m_retries = 0;
    m_networkBytes = 0;
    m_multiRange = m_options.multiRange;
    m_fetcher = std::make_unique<RangeFetcher>(m_url, m_options.stallTimeoutMs);
    begin();
}

// Starts an attempt from nothing but the files on disk: m_have is emptied here and comes back from
// the saved record in makePlan. Whatever a failed attempt should pass on must therefore be in the
// record before this runs.
void ZipPatchDownload::begin()
{
    m_total = -1;
    m_validator.clear();
    m_tail.clear();
    m_tailStart = 0;
    m_remote = {};
    m_have = {};
    m_copies.clear();
    m_fetch.clear();
    m_nextCopy = 0;
    m_copyDone = 0;
    m_part.reset();
    m_resumed = false;
    log(QStringLiteral("差量下载 %1：请求汉化包的末尾（第 %2 次）").arg(m_url.toString()).arg(m_retries + 1));
    // A part with the end of this file already in it needs only one byte to tell whether the
    // server still has the same file.
    const std::optional<PatchRecord> record = PatchRecord::read(recordPath(m_target));
    // The part has its full size from the moment it is created, so the size only shows that part
    // and record belong together. Whether the tail has really arrived is told by the record's set
    // of ranges.
    if (record && record->url == m_url.toString() && record->tailStart >= 0 &&
        QFileInfo(partPathOf(m_target)).size() == record->total &&
        record->have.contains(record->tailStart, record->total)) {
        QFile part(partPathOf(m_target));
        if (part.open(QIODevice::ReadOnly) && part.seek(record->tailStart)) {
            m_tail = part.read(record->total - record->tailStart);
            if (m_tail.size() == record->total - record->tailStart)
                return checkKeptTail(record->tailStart, record->total, record->validator);
        }
        // A short read may have left some bytes here, and askTail prepends to m_tail, so it must
        // be empty before a fresh request.
        m_tail.clear();
    }
    askTail(-1);
}

// How a cancel takes effect depends on what is pending. A running request is aborted and the run
// ends when its answer comes in; a pause between attempts has nothing else to end it, so that is
// done here; a copying or checking slice sees m_cancelled when it next runs.
void ZipPatchDownload::cancel()
{
    if (!m_running)
        return;
    m_cancelled = true;
    if (m_fetcher && m_fetcher->isRunning()) {
        m_fetcher->abort();
        return;
    }
    if (m_retryTimer && m_retryTimer->isActive()) {
        m_retryTimer->stop();
        ZipPatchResult result;
        result.outcome = ZipPatchResult::Outcome::Cancelled;
        end(result);
    }
    // A slice of copying or checking is due: it ends the download.
}

bool ZipPatchDownload::stopIfCancelled()
{
    if (!m_cancelled)
        return false;
    saveRecord();
    ZipPatchResult result;
    result.outcome = ZipPatchResult::Outcome::Cancelled;
    end(result);
    return true;
}

// Decides for each byte of the new file whether it is already in the part, is copied from a local
// file or is fetched, then prepares the part and starts copying. It needs m_total, m_validator,
// m_tail and m_remote, which readDirectory and the steps before it have filled in.
void ZipPatchDownload::makePlan()
{
    // 1: what an earlier attempt left, if it was of this very file.
    const QString partPath = partPathOf(m_target);
    const std::optional<PatchRecord> record = PatchRecord::read(recordPath(m_target));
    // The saved ranges are only valid for the same content, so URL, size and validator must all
    // match; otherwise old and new bytes would be mixed in one part.
    if (record && record->url == m_url.toString() && record->total == m_total &&
        record->validator == m_validator && QFileInfo(partPath).size() == m_total) {
        m_have = record->have;
        m_resumed = true;
    } else if (QFileInfo::exists(partPath) || QFileInfo::exists(recordPath(m_target))) {
        log(QStringLiteral("差量下载 %1：已下载的部分属于另一个文件或版本，已丢弃").arg(m_url.toString()));
        discard(m_target);
    }

    // 2: the pieces earlier packages hold; they must lie in order before the directory.
    m_copies = m_options.plan ? m_options.plan(m_remote) : QList<LocalPiece>();
    // Sorting lets a single pass find overlaps, by comparing each piece with the end of the one
    // before. Pieces [100, 200) and [150, 300) fail because 150 is less than 200.
    std::sort(m_copies.begin(), m_copies.end(),
              [](const LocalPiece& a, const LocalPiece& b) { return a.offset < b.offset; });
    qint64 previousEnd = 0;
    ByteRanges::Set placed = m_have;
    placed.add(m_tailStart, m_total);
    for (const LocalPiece& piece : m_copies) {
        if (piece.offset < previousEnd || piece.length <= 0 || piece.fileOffset < 0 ||
            piece.offset + piece.length > qint64(m_remote.end.directoryOffset))
            return fallBack(QStringLiteral("取用的片段相互重叠或超出成员范围"));
        previousEnd = piece.offset + piece.length;
        placed.add(piece.offset, previousEnd);
    }
    if (m_copies.isEmpty())
        return fallBack(QStringLiteral("新汉化包里没有早先汉化包的成员"));

    // 3: the rest is fetched, neighbours with small gaps as one range.
    const QList<ByteRanges::Range> gaps = placed.missing(0, m_total);
    // With a mergeGap of 512, gaps [0, 1000) and [1300, 2000) become one range [0, 2000), and the
    // 300 bytes between them come over the network even if a local file holds them.
    m_fetch = ByteRanges::merge(gaps, m_options.mergeGap);
    // A piece inside a merged range comes with it and is not copied.
    QList<LocalPiece> toCopy;
    {
        ByteRanges::Set merged;
        for (const ByteRanges::Range& r : std::as_const(m_fetch))
            merged.add(r);
        for (const LocalPiece& piece : std::as_const(m_copies)) {
            if (!merged.contains(piece.offset, piece.offset + piece.length))
                toCopy << piece;
        }
    }
    // What comes over the network: all but the pieces copied now or before; the end of the file
    // and what earlier attempts fetched count as received.
    ByteRanges::Set fetchSet;
    ByteRanges::Set notCopied;
    for (const ByteRanges::Range& r : m_fetch) {
        fetchSet.add(r);
        notCopied.add(r);
    }
    notCopied.add(m_tailStart, m_total);
    qint64 copied = 0;
    for (const LocalPiece& piece : m_copies) {
        for (const ByteRanges::Range& r : notCopied.missing(piece.offset, piece.offset + piece.length))
            copied += r.length();
    }
    // In a file of 1000 bytes with the tail from 900 and one piece [100, 400), the ranges [0, 100)
    // and [400, 900) are fetched, 300 bytes are copied and m_toDownload is 700. The 100 bytes of
    // the tail count as received from the start.
    m_toDownload = m_total - copied;
    m_copies = toCopy;

    // 4: the part, at its full size, with the end already here.
    m_part = std::make_unique<QFile>(partPath);
    // Truncating a resumed part would destroy the bytes m_have vouches for. A new part gets its
    // full size at once, because pieces and ranges are written at their final offsets in whatever
    // order they come.
    const bool opened =
        m_resumed ? m_part->open(QIODevice::ReadWrite)
                  : m_part->open(QIODevice::ReadWrite | QIODevice::Truncate) && m_part->resize(m_total);
    if (!opened)
        return fallBack(QStringLiteral("无法写入已下载的部分：") + m_part->errorString());
    if (!keep(m_tailStart, m_tail))
        return fallBack(QStringLiteral("无法写入已下载的部分：") + m_part->errorString());

    log(QStringLiteral("差量下载 %1：共 %2 字节；从早先汉化包取用 %3 段（%4 字节），下载 %5 段（%6 字节），"
                       "间隔不超过 %7 字节的合并请求%8")
            .arg(m_url.toString())
            .arg(m_total)
            .arg(m_copies.size())
            .arg(copied)
            .arg(m_fetch.size())
            .arg(fetchSet.bytes())
            .arg(QString::number(m_options.mergeGap))
            .arg(m_resumed ? QStringLiteral("；续传，已有 %1 字节").arg(record->have.bytes()) : QString()));
    Q_EMIT planned(m_toDownload, m_total);
    m_sinceReport.start();
    m_sinceSave.start();
    reportProgress(true);
    saveRecord();
    copyNext();
}

// Copies up to kSliceBytes, then returns to the event loop and goes on from m_nextCopy and
// m_copyDone. If reads are full, a piece of 10 MiB takes slices of 4, 4 and 2 MiB, and the source
// is opened and positioned anew for each slice.
void ZipPatchDownload::copyNext()
{
    if (stopIfCancelled())
        return;
    qint64 budget = kSliceBytes;
    while (budget > 0 && m_nextCopy < m_copies.size()) {
        const LocalPiece& piece = m_copies[m_nextCopy];
        // Skips pieces an earlier attempt completed. The test applies only at the start of a
        // piece, as m_copyDone above zero means this piece is being copied right now.
        if (m_copyDone == 0 && m_have.contains(piece.offset, piece.offset + piece.length)) {
            ++m_nextCopy;
            continue;
        }
        QFile source(piece.file);
        if (!source.open(QIODevice::ReadOnly) || !source.seek(piece.fileOffset + m_copyDone) ||
            !m_part->seek(piece.offset + m_copyDone))
            return fallBack(QStringLiteral("无法读取 %1：%2").arg(piece.file, source.errorString()));
        while (budget > 0 && m_copyDone < piece.length) {
            const QByteArray bytes = source.read(qMin<qint64>(piece.length - m_copyDone, 1024 * 1024));
            if (bytes.isEmpty())
                return fallBack(QStringLiteral("%1 在所取片段之前就已结束").arg(piece.file));
            if (m_part->write(bytes) != bytes.size())
                return fallBack(QStringLiteral("无法写入已下载的部分：") + m_part->errorString());
            m_copyDone += bytes.size();
            budget -= bytes.size();
        }
        if (m_copyDone < piece.length)
            break;
        // A piece enters m_have only when it is complete, so an interruption in the middle means
        // copying it again from its start, never taking a half-copied piece for a finished one.
        m_have.add(piece.offset, piece.offset + piece.length);
        m_copyDone = 0;
        ++m_nextCopy;
    }
    if (m_nextCopy < m_copies.size()) {
        QTimer::singleShot(0, this, &ZipPatchDownload::copyNext);
        return;
    }
    saveRecord();
    fetchNext();
}

// Works out what is still missing on each call, requests the first batch of it and calls itself
// again from the answer. Because the list comes from m_have, ranges the server left out of an
// answer are simply asked for again, and once nothing is missing the check begins.
void ZipPatchDownload::fetchNext()
{
    if (stopIfCancelled())
        return;
    QList<ByteRanges::Range> pending;
    for (const ByteRanges::Range& r : m_fetch)
        pending << m_have.missing(r.begin, r.end);
    if (pending.isEmpty()) {
        reportProgress(true);
        m_md5 = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
        m_verified = 0;
        return verifyNext();
    }
    const QList<ByteRanges::Range> batch =
        m_multiRange
            ? ByteRanges::batches(pending, m_options.maxRangesPerRequest, kMaxRangeHeaderBytes).first()
            : QList<ByteRanges::Range>{pending.first()};
    const qint64 before = m_have.bytes();
    m_fetcher->get(
        ByteRanges::rangeHeader(batch), m_validator,
        [this](qint64 offset, const QByteArray& bytes) { return keep(offset, bytes); },
        [this, batch, before](const RangeFetcher::Answer& answer) {
            m_networkBytes += answer.bodyBytes;
            if (answer.kind == RangeFetcher::Answer::Kind::WholeFile) {
                // A server may support single ranges but answer a request for several with the
                // whole file, so this is tried before giving up. m_multiRange stays false for
                // later attempts of this run.
                if (batch.size() > 1) {
                    m_multiRange = false;
                    log(QStringLiteral("差量下载 %1：服务器对一次多段的请求返回整个文件，"
                                       "改为每次请求一段")
                            .arg(m_url.toString()));
                    return fetchNext();
                }
                return fallBack(QStringLiteral("服务器对分段请求返回了整个文件（状态 200）："
                                               "它不支持分段，或者文件已变"));
            }
            if (answer.kind == RangeFetcher::Answer::Kind::Failed) {
                // This must come before networkFailure, which closes the part without saving when
                // it schedules a retry; the next attempt knows only what the record says.
                saveRecord();
                return networkFailure(QStringLiteral("分段"), answer.transient, answer.cancelled,
                                      answer.detail, answer.error);
            }
            if (answer.total != m_total)
                return fallBack(
                    QStringLiteral("大小不一致：现在 %1 字节，先前 %2 字节").arg(answer.total).arg(m_total));
            // An answer that adds nothing to m_have would lead to the same request again without
            // end.
            if (m_have.bytes() == before)
                return fallBack(QStringLiteral("服务器的应答里没有所请求的任何一段"));
            saveRecord();
            reportProgress(false);
            fetchNext();
        });
}

// Every local header where its central record places it, every piece taken from an earlier
// package exactly a member's data, then the digest of the whole part.
void ZipPatchDownload::verifyNext()
{
    if (stopIfCancelled())
        return;
    // The structure is checked once, before the first slice is hashed.
    if (m_verified == 0) {
        QHash<qint64, qint64> dataAt; // start -> compressed size, as the new local headers say
        for (const ZipDirectory::Member& member : std::as_const(m_remote.members)) {
            QString error;
            const std::optional<quint64> start = ZipDirectory::dataOffset(*m_part, m_remote, member, &error);
            if (!start)
                return fallBack(QStringLiteral("拼合的汉化包：") + error);
            dataAt.insert(qint64(*start), qint64(member.compressedSize));
        }
        for (const LocalPiece& piece : std::as_const(m_copies)) {
            // A piece that starts where no member's data starts gets -1 from the lookup, which is
            // below any length, since makePlan refuses pieces of zero or negative length.
            if (dataAt.value(piece.offset, -1) < piece.length)
                return fallBack(QStringLiteral("本地文件头所指的数据位置与早先汉化包片段的位置"
                                               "不符（位于 %1）")
                                    .arg(piece.offset));
        }
        // Reading the local headers has moved the file position, and the digest must cover the
        // file from its first byte.
        if (!m_part->seek(0))
            return fallBack(QStringLiteral("无法读取已下载的部分：") + m_part->errorString());
    }
    const QByteArray bytes = m_part->read(qMin(kSliceBytes, m_total - m_verified));
    if (bytes.isEmpty() && m_verified < m_total)
        return fallBack(QStringLiteral("无法读取已下载的部分：") + m_part->errorString());
    m_md5->addData(bytes);
    m_verified += bytes.size();
    if (m_verified < m_total) {
        QTimer::singleShot(0, this, &ZipPatchDownload::verifyNext);
        return;
    }
    const QByteArray digest = m_md5->result().toHex().toUpper();
    if (digest != m_options.expectedMd5.toUpper())
        return fallBack(QStringLiteral("拼合的汉化包 MD5 为 %1，而不是 %2（某个早先汉化包"
                                       "与其目录所记不符）")
                            .arg(QString::fromLatin1(digest), QString::fromLatin1(m_options.expectedMd5)));
    commit();
}

// The part is flushed and closed before it is renamed, and the record goes only after the rename
// succeeded. As the part is closed by then, end() does not write the record again.
void ZipPatchDownload::commit()
{
    if (!PatchPart::flushToDisk(*m_part))
        return fallBack(QStringLiteral("无法写完已下载的部分：") + m_part->errorString());
    m_part->close();
    if (!PatchPart::replaceFile(partPathOf(m_target), m_target))
        return fallBack(QStringLiteral("无法把已下载的部分改名为 ") + m_target);
    QFile::remove(recordPath(m_target));
    ZipPatchResult result;
    result.outcome = ZipPatchResult::Outcome::Done;
    end(result);
}

// Writes bytes at their place in the part, both for the tail and for fetched ranges. Anything
// outside the file is refused, and m_have grows only after a complete write, so it never claims
// bytes that were not written.
bool ZipPatchDownload::keep(qint64 offset, const QByteArray& bytes)
{
    if (!m_part || offset < 0 || offset + bytes.size() > m_total)
        return false;
    if (!m_part->seek(offset) || m_part->write(bytes) != bytes.size())
        return false;
    m_have.add(offset, offset + bytes.size());
    reportProgress(false);
    if (m_sinceSave.isValid() && m_sinceSave.elapsed() >= kSaveIntervalMs)
        saveRecord();
    return true;
}

// Flushes the part first, so that the record does not list bytes still sitting in QFile's buffer.
// If the flush fails, the earlier record stays as it is.
void ZipPatchDownload::saveRecord()
{
    if (!m_part || !m_part->isOpen() || !m_part->flush())
        return;
    m_sinceSave.restart();
    PatchRecord{m_url.toString(), m_validator, m_total, m_tailStart, m_have}.write(recordPath(m_target));
}

void ZipPatchDownload::reportProgress(bool force)
{
    if (!force && m_sinceReport.isValid() && m_sinceReport.elapsed() < kProgressIntervalMs)
        return;
    m_sinceReport.restart();
    qint64 pending = 0;
    for (const ByteRanges::Range& r : std::as_const(m_fetch)) {
        for (const ByteRanges::Range& missing : m_have.missing(r.begin, r.end))
            pending += missing.length();
    }
    // Received is derived from what the planned ranges still lack, so the tail and ranges from
    // earlier attempts count without a separate counter.
    Q_EMIT progress(m_toDownload - pending, m_toDownload);
}

// Sorts a failed request in this order: a cancel ends the run, a lasting fault falls back to the
// whole file, a passing fault with no retries left ends as Failed with the part kept, and
// otherwise begin is scheduled again.
void ZipPatchDownload::networkFailure(const QString& step, bool transient, bool cancelled,
                                      const QString& detail, const QString& error)
{
    ZipPatchResult result;
    if (cancelled || m_cancelled) {
        result.outcome = ZipPatchResult::Outcome::Cancelled;
        return end(result);
    }
    if (!transient)
        return fallBack(step + QStringLiteral("：") + detail);
    if (m_retries >= m_options.maxRetries) {
        result.outcome = ZipPatchResult::Outcome::Failed;
        result.reason = step + QStringLiteral("：") + detail;
        result.error = error;
        return end(result);
    }
    ++m_retries;
    const QList<int>& delays = m_options.retryDelaysMs;
    // Once the list is used up its last entry repeats: with 1000, 2000 and 4000, the fourth and
    // fifth retries also wait 4000 ms.
    const int delay = delays.isEmpty() ? 0 : delays.value(m_retries - 1, delays.last());
    log(QStringLiteral("差量下载 %1：%2：%3；第 %4 次重试（共 %5 次），%6 毫秒后开始")
            .arg(m_url.toString(), step, detail)
            .arg(m_retries)
            .arg(m_options.maxRetries)
            .arg(delay));
    m_part.reset();
    if (!m_retryTimer) {
        m_retryTimer = std::make_unique<QTimer>();
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer.get(), &QTimer::timeout, this, [this] {
            if (m_running)
                begin();
        });
    }
    m_retryTimer->start(delay);
    // After the timer runs, so that a receiver may already call retryNow().
    Q_EMIT retrying(m_retries, m_options.maxRetries, error, delay);
}

// Only shortens the pause; the attempt was already counted in m_retries when the pause began.
bool ZipPatchDownload::retryNow()
{
    if (!isWaitingToRetry())
        return false;
    m_retryTimer->stop();
    log(QStringLiteral("差量下载 %1：不再等待，立即重试").arg(m_url.toString()));
    begin();
    return true;
}

bool ZipPatchDownload::isWaitingToRetry() const
{
    return m_running && m_retryTimer && m_retryTimer->isActive();
}

// The part is released before discard so that the file is closed when it is removed, and so that
// end() finds no open part and does not write a new record.
void ZipPatchDownload::fallBack(const QString& reason)
{
    m_part.reset();
    discard(m_target);
    ZipPatchResult result;
    result.outcome = ZipPatchResult::Outcome::FallBack;
    result.reason = reason;
    end(result);
}

// Does nothing when the run has already ended, so finished is emitted once per start. A part still
// open here belongs to a failed or cancelled run and is saved for the next one.
void ZipPatchDownload::end(ZipPatchResult result)
{
    if (!m_running)
        return;
    m_running = false;
    if (m_retryTimer)
        m_retryTimer->stop();
    if (m_part && m_part->isOpen())
        saveRecord();
    m_part.reset();
    result.networkBytes = m_networkBytes;
    result.fileSize = m_total;
    result.requests = m_fetcher ? m_fetcher->requests() : 0;
    // Indexed by Outcome, so the order must follow that enum.
    static const char* const names[] = {"完成", "改为下载整个文件", "失败", "已取消"};
    log(QStringLiteral("差量下载 %1：%2，共请求 %3 次，收到 %4 字节%5")
            .arg(m_url.toString(), QString::fromUtf8(names[int(result.outcome)]))
            .arg(result.requests)
            .arg(result.networkBytes)
            .arg(result.reason.isEmpty() ? QString() : QStringLiteral("：") + result.reason));
    Q_EMIT finished(result);
}

void ZipPatchDownload::log(const QString& line) const
{
    if (m_options.log)
        m_options.log(line);
}
