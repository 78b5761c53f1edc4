#pragma once

#include "platform/ByteRanges.h"
#include "platform/ZipDirectory.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QFile;
class QTimer;
class RangeFetcher;

// Bytes of the new file [offset, offset + length) that a local file holds at fileOffset.
struct LocalPiece
{
    qint64 offset = 0;
    qint64 length = 0;
    QString file;
    qint64 fileOffset = 0;
};

struct ZipPatchOptions
{
    // The file's MD5 as 32 hexadecimal digits: only a file with this digest is put in place.
    QByteArray expectedMd5;
    // Which bytes of the new archive can be taken from local files, given its directory.
    std::function<QList<LocalPiece>(const ZipDirectory::Archive& remote)> plan;
    int stallTimeoutMs = 15000;
    int maxRetries = 0;
    QList<int> retryDelaysMs{1000, 2000, 4000};
    // Neighbouring ranges closer than this are asked for as one, the bytes between them fetched
    // rather than copied. Measured with bench-delta (2,000 members of 5 to 35 KB, 2 MB/s): 0 to
    // 4 KiB make no difference with multi-range requests (a part's head costs about 100 bytes),
    // 32 KiB fetches 71% of the package; with one range per request 16 KiB took twice as long as
    // 512 bytes and 64 KiB fetched 81%. Small unchanged members between changed ones still come
    // along with them.
    qint64 mergeGap = 512;
    bool multiRange = true; // ask for many ranges per request while the server answers them
    int maxRangesPerRequest = 100;
    qint64 maxBytes = -1; // a larger file is not patched
    std::function<void(const QString&)> log;
};

struct ZipPatchResult
{
    enum class Outcome
    {
        Done,     // the target is in place with the expected digest
        FallBack, // nothing is kept: the file must be fetched whole (reason says why)
        Failed,   // a fault that may pass: what arrived is kept for the next start
        Cancelled,
    };
    Outcome outcome = Outcome::Failed;
    QString reason; // for the log
    QString error;  // for the player, in Chinese
    qint64 networkBytes = 0;
    qint64 fileSize = -1;
    int requests = 0;
};

// Downloads a zip archive from a web server by byte ranges, taking every piece that local files
// already hold from them: first the end records and the central directory, then the plan's
// pieces are copied and the rest is fetched, into "<target>.part". What is in the part is
// recorded in "<target>.part.delta" as it arrives, so that a download cut off goes on from there,
// here or in a later run. The whole file's MD5 decides; whenever something does not fit (the
// server ignores ranges, sizes disagree, a local header differs from its central record, the
// digest), the part is dropped and the outcome says to fetch the file whole.
class ZipPatchDownload : public QObject
{
    Q_OBJECT
public:
    ZipPatchDownload(QUrl url, QString targetPath, ZipPatchOptions options, QObject* parent = nullptr);
    ~ZipPatchDownload() override; // keeps the part and its record for the next start

    void start();
    void cancel();
    bool isRunning() const { return m_running; }
    // Ends a pause between attempts and starts the next attempt at once; true when it did.
    // Outside a pause nothing changes.
    bool retryNow();
    bool isWaitingToRetry() const;

    static QString recordPath(const QString& targetPath);
    // Removes the part and its record.
    static void discard(const QString& targetPath);

Q_SIGNALS:
    // Once the plan is known: the bytes to come over the network (those of earlier attempts
    // included) against the whole file.
    void planned(qint64 toDownload, qint64 fileSize);
    void progress(qint64 received, qint64 toDownload);
    // A fault that may pass: the next attempt starts after a pause of delayMs, or at retryNow().
    void retrying(int attempt, int maxRetries, const QString& reason, int delayMs);
    void finished(const ZipPatchResult& result);

private:
    void begin();
    void checkKeptTail(qint64 tailStart, qint64 total, const QByteArray& validator);
    void askTail(qint64 from);
    void readDirectory();
    void makePlan();
    void copyNext();
    void fetchNext();
    void verifyNext();
    void commit();
    bool keep(qint64 offset, const QByteArray& bytes);
    void saveRecord();
    void log(const QString& line) const;
    void networkFailure(const QString& step, bool transient, bool cancelled, const QString& detail,
                        const QString& error);
    bool stopIfCancelled();
    void fallBack(const QString& reason);
    void end(ZipPatchResult result);
    void reportProgress(bool force);

    QUrl m_url;
    QString m_target;
    ZipPatchOptions m_options;
    std::unique_ptr<RangeFetcher> m_fetcher;
    std::unique_ptr<QFile> m_part;
    std::unique_ptr<QTimer> m_retryTimer;
    bool m_running = false;
    bool m_cancelled = false;
    int m_retries = 0;
    qint64 m_networkBytes = 0;

    // Learnt from the server in this attempt.
    qint64 m_total = -1;
    QByteArray m_validator;
    qint64 m_tailStart = 0;
    QByteArray m_tail;
    ZipDirectory::Archive m_remote;

    // The plan and how far it got.
    ByteRanges::Set m_have; // bytes of the part that hold what the new file holds there
    QList<LocalPiece> m_copies;
    qsizetype m_nextCopy = 0;
    qint64 m_copyDone = 0;
    QList<ByteRanges::Range> m_fetch;
    qint64 m_toDownload = 0;
    qint64 m_verified = 0;
    std::unique_ptr<class QCryptographicHash> m_md5;
    QElapsedTimer m_sinceReport;
    QElapsedTimer m_sinceSave;
    bool m_multiRange = true;
    bool m_resumed = false;
};
