#include "extract/tool/StagedInstall.h"

#include "extract/tool/FileMoves.h"
#include "extract/tool/OriginalDigests.h"
#include "extract/tool/Trash.h"
#include "extract/tool/ZipExtractor.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

namespace tqcn_extract {

namespace {

std::string withoutTrailingSeparators(std::string folder)
{
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
#ifdef _WIN32
    for (char& c : folder) {
        if (c == '\\')
            c = '/';
    }
#endif
    return folder;
}

std::string utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

void listStaged(const std::string& staging, std::vector<std::string>* files,
                std::vector<std::string>* folders)
{
    const std::filesystem::path root(std::u8string(staging.begin(), staging.end()));
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = utf8(it->path().lexically_relative(root));
        std::error_code kindError;
        if (it->is_directory(kindError))
            folders->push_back(relative);
        else if (it->is_regular_file(kindError))
            files->push_back(relative);
    }
}

StagedInstall::Result fromError(fs::ErrorKind kind)
{
    switch (kind) {
    case fs::ErrorKind::InUse:
        return StagedInstall::Result::InUse;
    case fs::ErrorKind::DiskFull:
        return StagedInstall::Result::DiskFull;
    default:
        return StagedInstall::Result::Failed;
    }
}

// The extractor reports in text; its system error texts tell a full disk or a permission problem
// from a package that cannot be read whole.
StagedInstall::Result extractionFailure(const std::string& report)
{
    if (report.find("No space left") != std::string::npos || report.find("Disk quota") != std::string::npos)
        return StagedInstall::Result::DiskFull;
    if (report.find("Permission denied") != std::string::npos ||
        report.find("Read-only file system") != std::string::npos)
        return StagedInstall::Result::InUse;
    return StagedInstall::Result::Damaged;
}

// The digests the extractor took of what it wrote. Two members whose names differ only in case land
// in one file where names ignore case (Windows), and which of them it holds is the file system's
// business: such files are left out, to be read back like any file without a digest.
class LandedDigests
{
    static std::string folded(std::string path)
    {
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return path;
    }

public:
    struct File
    {
        std::string identity;
        unsigned mode = 0;
        std::string digest;
    };

    void add(const std::string& path, const std::string& digest, File file)
    {
        file.digest = digest;
        m_files[path] = std::move(file);
        std::string folded = path;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto [seen, added] = m_byFolded.try_emplace(folded, path);
        if (!added && seen->second != path)
            m_ambiguous.insert(folded);
        m_digests[path] = digest;
    }

    std::map<std::string, std::string> take()
    {
        for (auto it = m_digests.begin(); it != m_digests.end();) {
            std::string folded = it->first;
            std::transform(folded.begin(), folded.end(), folded.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            it = m_ambiguous.count(folded) ? m_digests.erase(it) : std::next(it);
        }
        return std::move(m_digests);
    }

    // What the commit needs of each staged file: its identity, and whether the player's mode must
    // be given to it (only where it differs from the mode it was made with).
    void describe(TransactionPlan* plan) const
    {
        for (TransactionPlan::Move& move : plan->moves) {
            const auto file = m_files.find(move.path);
            if (file == m_files.end())
                continue;
            move.identity = file->second.identity;
            if (!m_ambiguous.count(folded(move.path)))
                move.digest = file->second.digest;
            if (move.mode == file->second.mode)
                move.mode = 0;
        }
    }

private:
    std::map<std::string, File> m_files;
    std::map<std::string, std::string> m_digests;
    std::map<std::string, std::string> m_byFolded;
    std::set<std::string> m_ambiguous;
};

// Writes the staged files back to disk while more are being extracted, so that the flush that must
// come before the journal finds little left to do. Each round starts once enough new data landed.
class EarlyFlush
{
public:
    explicit EarlyFlush(std::string staging)
        : m_thread([this, staging = std::move(staging)] { run(staging); })
    {}
    ~EarlyFlush() { stop(); }
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;

    void landed(std::uint64_t bytes)
    {
        std::lock_guard lock(m_mutex);
        m_unflushed += bytes;
        if (m_unflushed >= kRound)
            m_wake.notify_one();
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    static constexpr std::uint64_t kRound = 8u << 20;

    void run(const std::string& staging)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || m_unflushed >= kRound; });
            if (m_stopping)
                return;
            m_unflushed = 0;
            lock.unlock();
            fs::startFlush(staging);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_unflushed = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

// Releases at the end of a run a lock that the run took itself; one taken before by lock() stays.
class LockScope
{
public:
    explicit LockScope(fs::ExclusiveLock& lock) : m_lock(lock), m_own(!lock.held()) {}
    ~LockScope()
    {
        if (m_own)
            m_lock.release();
    }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    fs::ExclusiveLock& m_lock;
    const bool m_own;
};

std::uint64_t sizeInDigest(const std::string& digest)
{
    return std::strtoull(digest.c_str(), nullptr, 10);
}

} // namespace

StagedInstall::StagedInstall(std::string destination, std::string workFolder, std::ostream& log,
                             ExtractionLimits limits)
    : m_layout{withoutTrailingSeparators(std::move(workFolder))},
      m_destination(withoutTrailingSeparators(std::move(destination))), m_log(log), m_limits(limits)
{}

const char* StagedInstall::resultName(Result result)
{
    switch (result) {
    case Result::Installed:
        return "installed";
    case Result::Damaged:
        return "damaged";
    case Result::InUse:
        return "in-use";
    case Result::DiskFull:
        return "disk-full";
    case Result::Abandoned:
        return "abandoned";
    case Result::Busy:
        return "busy";
    case Result::Unfinished:
        return "unfinished";
    case Result::BackupUnreadable:
        return "backup-unreadable";
    case Result::Failed:
        break;
    }
    return "failed";
}

StagedInstall::Outcome StagedInstall::finish(Outcome outcome)
{
    m_log << resultPrefix << resultName(outcome.result) << std::endl;
    return outcome;
}

bool StagedInstall::lock()
{
    if (m_lock.held())
        return true;
    fs::makeFolders(m_layout.workFolder);
    fs::Error error;
    switch (m_lock.tryAcquire(m_layout.lockFile(), &error)) {
    case fs::ExclusiveLock::Outcome::Acquired:
        m_lockBusy = false;
        return true;
    case fs::ExclusiveLock::Outcome::Busy:
        m_lockBusy = true;
        m_log << "tqcn-extract: 另一个更新程序正在使用这个TerraQuill文件夹，本次没有做任何改动。"
              << std::endl;
        return false;
    case fs::ExclusiveLock::Outcome::Failed:
        break;
    }
    m_lockBusy = false;
    m_log << "tqcn-extract: 无法锁定工作文件夹：" << error.text << std::endl;
    return false;
}

StagedInstall::Outcome StagedInstall::install(const std::string& archive)
{
    const LockScope scope(m_lock);
    Outcome outcome;
    if (!lock()) {
        outcome.result = m_lockBusy ? Result::Busy : Result::Failed;
        return finish(outcome);
    }
    // Whatever an earlier run left is settled first, so that the installation is whole to begin with.
    if (recover() == Transaction::Recovery::Failed) {
        outcome.result = Result::Unfinished;
        return finish(outcome);
    }
    BackupStore store(m_layout, m_destination);
    if (setAsideUnreadableStore(store)) {
        outcome.result = Result::BackupUnreadable;
        return finish(outcome);
    }

    if (m_observer && !m_observer("staging")) {
        outcome.result = Result::Abandoned;
        return outcome;
    }
    m_log << "tqcn-extract: 正在解压到暂存文件夹 " << m_layout.staging() << std::endl;
    // Staging is this run's own: made afresh (the recovery above took any old one away), so the
    // members are written straight under their names.
    const Trash trash(m_layout.trash());
    trash.discard(m_layout.staging());
    std::ostringstream report;
    ZipExtractor extractor(report, m_limits);
    LandedDigests landed;
    EarlyFlush earlyFlush(m_layout.staging());
    std::size_t stagedFiles = 0;
    std::string reserved; // as the package names it: the file system may have changed the name
    OriginalDigests originals(m_destination);
    extractor.stageInto([&](const ZipExtractor::Staged& file) {
        if (reserved.empty() && reservedMember(file.path))
            reserved = file.path;
        originals.add(file.path);
        landed.add(file.path, file.digest, {file.identity, file.mode, {}});
        earlyFlush.landed(sizeInDigest(file.digest));
        if (m_progress)
            m_progress("staging", ++stagedFiles, 0);
    });
    const bool extracted = extractor.extract({archive, std::nullopt, m_layout.staging()});
    earlyFlush.stop();
    m_log << report.str();
    if (!extracted) {
        trash.discard(m_layout.staging());
        outcome.result = extractionFailure(report.str());
        m_log << "tqcn-extract: 汉化包未能完整解压，安装目录未被改动。" << std::endl;
        return finish(outcome);
    }

    if (m_observer && !m_observer("plan")) {
        outcome.result = Result::Abandoned;
        return outcome;
    }
    // The staged files go to disk while they are read for their digests.
    std::future<void> flush =
        std::async(std::launch::async, [staging = m_layout.staging()] { fs::flushFileSystem(staging); });
    std::vector<std::string> files;
    std::vector<std::string> folders;
    listStaged(m_layout.staging(), &files, &folders);
    for (const std::vector<std::string>* list : {&files, &folders}) {
        const auto found = std::find_if(list->begin(), list->end(),
                                        [this](const std::string& path) { return reservedMember(path); });
        if (reserved.empty() && found != list->end())
            reserved = *found;
    }
    if (!reserved.empty()) {
        flush.wait();
        trash.discard(m_layout.staging());
        m_log << "tqcn-extract: 汉化包中的 " << reserved
              << " 会覆盖更新程序自己的文件，这个汉化包不能使用，安装目录未被改动。" << std::endl;
        outcome.result = Result::Damaged;
        return finish(outcome);
    }
    outcome.files = files.size();
    TransactionPlan plan = store.planInstall(files, folders, landed.take(), originals.take());
    landed.describe(&plan);
    return commit(plan, outcome, std::move(flush));
}

StagedInstall::Outcome StagedInstall::commit(const TransactionPlan& plan, Outcome outcome,
                                             std::future<void> stagingFlush)
{
    Transaction transaction(m_layout, m_destination, m_log);
    transaction.setObserver(m_observer);
    if (m_progress)
        transaction.setProgress(
            [this](std::size_t done, std::size_t total) { m_progress("commit", done, total); });
    if (stagingFlush.valid())
        transaction.setStagingFlush(std::move(stagingFlush));
    const TransactionResult result = transaction.run(plan);
    if (result.abandoned) {
        outcome.result = Result::Abandoned;
        return outcome;
    }
    outcome.failedPath = result.failedPath;
    if (result.committed) {
        // Installed only once the originals are filed and the index is in place; until then the
        // journal stays and the recovery finishes the filing.
        outcome.result = result.finished ? Result::Installed : Result::Unfinished;
        return finish(outcome);
    }
    if (result.rolledBack && !result.rollbackComplete) {
        outcome.result = Result::Unfinished;
        return finish(outcome);
    }
    outcome.result = fromError(result.error.kind);
    if (!result.rolledBack) {
        // Before the journal: staging holds nothing but the package's files.
        Trash(m_layout.trash()).discard(m_layout.staging());
        m_log << "tqcn-extract: 无法开始提交：" << result.error.text << std::endl;
    }
    return finish(outcome);
}

BackupStore::RestoreCounts StagedInstall::restoreCounts() const
{
    BackupStore store(m_layout, m_destination);
    BackupStore::RestoreCounts counts;
    if (store.load() == BackupStore::Load::Loaded)
        store.planRestore(&counts);
    return counts;
}

bool StagedInstall::setAsideUnreadableStore(BackupStore& store)
{
    if (store.load() == BackupStore::Load::Loaded)
        return false;
    m_log << "tqcn-extract: 备份索引无法完整读取（" << store.unreadableWhy() << "）。" << std::endl;
    fs::Error error;
    const std::string folder = store.setAside(&error);
    if (folder.empty())
        m_log << "tqcn-extract: 无法移走无法读取的备份：" << error.text << std::endl;
    else
        m_log << "tqcn-extract: 无法读取的备份已连同原版文件移到 " << folder << " 保存，安装目录未被改动。"
              << std::endl;
    return true;
}

bool StagedInstall::reservedMember(const std::string& path) const
{
    // Compared as Windows compares names: without regard to case, trailing dots and blanks ignored.
    const auto folded = [](std::string name) {
        while (!name.empty() && (name.back() == '.' || name.back() == ' '))
            name.pop_back();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name;
    };
    const std::string first = folded(path.substr(0, path.find('/')));
    if (fs::parentOf(m_layout.workFolder) == m_destination &&
        first == folded(m_layout.workFolder.substr(m_layout.workFolder.rfind('/') + 1)))
        return true;
    if (path.find('/') != std::string::npos)
        return false;
    // The updater's program file under the names it is shipped with.
    return first == folded("TerraQuill汉化更新程序.exe") || first == folded("tqcn-updater");
}

StagedInstall::Outcome StagedInstall::restore()
{
    const LockScope scope(m_lock);
    Outcome outcome;
    if (!lock()) {
        outcome.result = m_lockBusy ? Result::Busy : Result::Failed;
        return finish(outcome);
    }
    if (recover() == Transaction::Recovery::Failed) {
        outcome.result = Result::Unfinished;
        return finish(outcome);
    }
    BackupStore store(m_layout, m_destination);
    if (setAsideUnreadableStore(store)) {
        outcome.result = Result::BackupUnreadable;
        return finish(outcome);
    }
    if (store.empty()) {
        m_log << "tqcn-extract: 没有可还原的备份。" << std::endl;
        return finish(outcome);
    }
    for (const std::string& path : store.refused())
        m_log << "tqcn-extract: 备份索引中的路径 " << path << " 不是安装目录内的路径，已忽略。" << std::endl;
    // The originals are linked from the store into place, so the store keeps them until the
    // commit is done; what they replace is set aside, and goes to the trash with its folder.
    const TransactionPlan plan = store.planRestore(&outcome.counts);
    m_log << restoredPrefix << outcome.counts.putBack << ' ' << outcome.counts.removed << ' '
          << outcome.counts.leftAlone << std::endl;
    for (const std::string& path : outcome.counts.kept)
        m_log << keptPrefix << path << std::endl;
    for (const std::string& path : outcome.counts.changed)
        m_log << changedPrefix << path << std::endl;
    m_log << "tqcn-extract: 还原：放回 " << outcome.counts.putBack << " 个，删除 " << outcome.counts.removed
          << " 个，保留已被更新的 " << outcome.counts.leftAlone << " 个，无法还原的 "
          << outcome.counts.kept.size() << " 个留在备份中。" << std::endl;
    for (const std::string& path : outcome.counts.kept)
        m_log << "tqcn-extract: 无法还原 " << path << "：备份中没有它的原版文件，或它不在安装目录之内。"
              << std::endl;
    for (const std::string& path : outcome.counts.changed)
        m_log << "tqcn-extract: 不还原 " << path << "：备份中的原版文件已被改动，留在备份中。" << std::endl;
    outcome.files = plan.moves.size();
    return commit(plan, outcome);
}

Transaction::Recovery StagedInstall::recover()
{
    const LockScope scope(m_lock);
    if (!lock())
        return m_lockBusy ? Transaction::Recovery::Busy : Transaction::Recovery::Failed;
    const Transaction::Recovery recovery = Transaction::recover(m_layout, m_destination, m_log, m_observer);
    if (recovery == Transaction::Recovery::Failed)
        m_log << "tqcn-extract: 上次未完成的安装无法恢复。" << std::endl;
    return recovery;
}

} // namespace tqcn_extract
