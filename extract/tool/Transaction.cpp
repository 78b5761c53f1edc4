#include "extract/tool/Transaction.h"

#include "extract/tool/ContentDigest.h"
#include "extract/tool/FaultSeam.h"
#include "extract/tool/FileMoves.h"
#include "extract/tool/PinnedFolders.h"
#include "extract/tool/TransactionJournal.h"
#include "extract/tool/Trash.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tqcn_extract {

namespace {

using Plan = TransactionPlan;

// How a run of the steps after (or instead of) the moves ended.
enum class Outcome
{
    Done,
    Stopped, // by the observer, as a kill would
    Failed,  // a step failed: the journal stays, for the recovery to finish or undo
};

// The folder a relative path lies in, relative too ("" at the top).
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& relative)
{
    return relative.empty() ? folder : folder + '/' + relative;
}

// Makes each folder once per run (thousands of files share a few dozen folders), one element at a
// time through checked folders, never through a link that was not recorded.
class FolderMaker
{
public:
    explicit FolderMaker(PinnedFolders& pins) : m_pins(pins) {}

    fs::Error make(const std::string& relative)
    {
        if (relative.empty() || m_made.count(relative))
            return {};
        if (fs::Error injected = fs::seam::before(fs::Call::MakeFolder, m_pins.display(relative)))
            return injected;
        PinnedFolders::Refusal why;
        if (!m_pins.makeFolders(relative, &why))
            return {fs::ErrorKind::Other, why.text};
        m_made.insert(relative);
        return {};
    }

private:
    PinnedFolders& m_pins;
    std::set<std::string> m_made;
};

class Steps
{
public:
    Steps(const WorkLayout& layout, std::string destination, const Plan& plan, std::ostream& log,
          const StepObserver& observer)
        : m_layout(layout), m_destination(std::move(destination)), m_plan(plan), m_log(log),
          m_observer(observer), m_installPins(m_destination, plan.links), m_workPins(layout.workFolder, {})
    {}

    bool step(const std::string& name) const { return !m_observer || m_observer(name); }

    // A recovery acts only on paths that stay within the installation (and on set-aside files
    // that stay within the working folder); the others are refused and counted.
    void guardPaths() { m_guarding = true; }
    void releaseFolders() const
    {
        m_installPins.release("");
        m_workPins.release("");
    }
    std::size_t refused() const { return m_refused; }

    // Every path acted on leads through folders opened and checked once (PinnedFolders): a folder
    // swapped for a link meanwhile cannot carry a move out of the installation. A path whose folder
    // is a link that was not recorded, or a file, is refused: empty, with *refusal saying why.
    std::string target(const std::string& path, fs::Error* refusal = nullptr) const
    {
        return pinned(m_installPins, m_destination, path, refusal);
    }
    std::string aside(const std::string& path) const
    {
        return pinned(m_workPins, m_layout.workFolder, "aside/" + path);
    }
    std::string staged(const std::string& path) const
    {
        return pinned(m_workPins, m_layout.workFolder, "staging/" + path);
    }
    std::string stored(const std::string& path) const
    {
        return pinned(m_workPins, m_layout.workFolder, "backup/files/" + path);
    }
    FolderMaker installFolders() const { return FolderMaker(m_installPins); }
    FolderMaker workFolders() const { return FolderMaker(m_workPins); }

    // Moves back every file set aside and takes away every file added; Done when all is back.
    Outcome rollBack() const
    {
        bool complete = true;
        for (auto it = m_plan.moves.rbegin(); it != m_plan.moves.rend(); ++it) {
            if (!step("undo " + it->path))
                return Outcome::Stopped;
            if (!allowed(it->path))
                continue;
            fs::Error error;
            const std::string targetPath = target(it->path, &error);
            const std::string asidePath = aside(it->path);
            if (!error)
                error = fs::removeFile(target(it->path + fs::partSuffix));
            if (!error)
                error = fs::removeFile(aside(it->path + fs::partSuffix));
            if (!error && fs::kindOf(asidePath) != fs::Kind::Missing)
                error = fs::moveReplacing(asidePath, targetPath);
            else if (!error && it->kind != Plan::Kind::Remove)
                error = undoPut(*it);
            if (error) {
                m_log << "tqcn-extract: 无法放回 " << it->path << "：" << error.text << std::endl;
                complete = false;
            }
        }
        for (auto it = m_plan.newFolders.rbegin(); it != m_plan.newFolders.rend(); ++it) {
            if (!allowedFolder(*it))
                continue;
            if (const fs::Error error = removeFolder(*it)) {
                m_log << "tqcn-extract: 无法删除新建的文件夹 " << *it << "：" << error.text << std::endl;
                complete = false;
            }
        }
        if (!complete)
            return Outcome::Failed;
        return cleanUp();
    }

    // A put in one call where the system has one: a swap with the file there (the original then lies
    // at the staged path), or a rename that cannot replace anything where nothing was. Anything
    // unexpected (the file there gone, or one come, or no such call) takes the plain way.
    fs::Error put(const Plan::Move& move, FolderMaker& asideFolders) const
    {
        fs::Error error;
        const std::string targetPath = target(move.path, &error);
        const std::string stagedPath = staged(move.path);
        if (error)
            return error;
        bool free = !move.existed;
        if (move.existed) {
            // A replaced file keeps the permissions the player's file had.
            if (const fs::Error modeError = fs::setPermissions(stagedPath, move.mode))
                return modeError;
            switch (fs::exchange(stagedPath, targetPath, &error)) {
            case fs::Swap::Exchanged:
                return {};
            case fs::Swap::Failed:
                return error;
            case fs::Swap::Missing:
                free = true;
                break;
            case fs::Swap::Unsupported:
                break;
            }
        }
        if (free) {
            switch (fs::moveIfFree(stagedPath, targetPath, &error)) {
            case fs::Place::Moved:
                return {};
            case fs::Place::Failed:
                return error;
            case fs::Place::Occupied:
            case fs::Place::Unsupported:
                break;
            }
        }
        return putAside(move, asideFolders);
    }

    // The plain way: what is at the target moves aside, then the staged file into place.
    fs::Error putAside(const Plan::Move& move, FolderMaker& asideFolders) const
    {
        fs::Error error;
        const std::string targetPath = target(move.path, &error);
        if (error)
            return error;
        const fs::Status status = fs::statusOf(targetPath);
        if (status.kind == fs::Kind::Folder)
            return {fs::ErrorKind::Other, move.path + ": 此处是一个文件夹，不能用文件替换"};
        if (status.kind == fs::Kind::File) {
            error = asideFolders.make(joined("aside", folderOf(move.path)));
            if (!error)
                error = fs::moveReplacing(targetPath, aside(move.path));
            if (error)
                return error;
        }
        const std::string stagedPath = staged(move.path);
        if (status.kind == fs::Kind::File && (error = fs::setPermissions(stagedPath, status.permissions)))
            return error;
        return fs::moveReplacing(stagedPath, targetPath);
    }

    // After the commit mark: originals go into the store, the index is replaced, and the rest of
    // what was replaced goes to the trash with the folder it lies in. A recovery also removes part
    // files that a killed copy across file systems left. Any step that fails stops the filing with
    // the journal, staging and everything set aside kept, for the recovery to finish.
    Outcome fileAway(bool recovering) const
    {
        const auto failed = [this](const std::string& what, const fs::Error& error) {
            m_log << "tqcn-extract: " << what << "：" << error.text << std::endl;
            return Outcome::Failed;
        };
        // Without a store yet, the staging folder, which holds nothing but the swapped-out
        // originals now, becomes the store's files in one rename.
        const bool wholeFolder = firstStoreInOneRename();
        FolderMaker folders = workFolders();
        for (const Plan::Move& move : m_plan.moves) {
            if (!allowed(move.path))
                continue;
            if (recovering) {
                if (const fs::Error error = fs::removeFile(target(move.path + fs::partSuffix)))
                    return failed("无法删除未复制完的文件 " + move.path, error);
            }
            if (!move.keepOld)
                continue;
            const std::string original = wholeFolder ? std::string() : originalOf(move.path);
            if (!wholeFolder && original.empty())
                continue;
            if (!step("file " + move.path))
                return Outcome::Stopped;
            if (wholeFolder)
                continue;
            if (const fs::Error error = keep(move.path, original, folders))
                return failed("无法保存原版文件 " + move.path, error);
        }
        if (wholeFolder && fs::kindOf(m_layout.staging()) == fs::Kind::Folder) {
            m_workPins.release(""); // a folder held open cannot be renamed on Windows
            fs::Error error = fs::makeFolders(m_layout.backupFolder());
            if (!error)
                error = fs::moveReplacing(m_layout.staging(), m_layout.backupFiles());
            if (error)
                return failed("无法建立原版文件的备份", error);
            for (const Plan::Move& move : m_plan.moves) {
                const std::string original = move.keepOld && allowed(move.path) ? originalOf(move.path) : "";
                if (original.empty())
                    continue;
                if (const fs::Error keptError = keep(move.path, original, folders))
                    return failed("无法保存原版文件 " + move.path, keptError);
            }
        }
        for (const std::string& folder : m_plan.dropFolders) {
            if (!allowedFolder(folder))
                continue;
            if (const fs::Error error = removeFolder(folder))
                return failed("无法删除汉化建立的文件夹 " + folder, error);
        }
        if (!step("index"))
            return Outcome::Stopped;
        if (m_plan.index == Plan::Index::Replace) {
            if (fs::kindOf(m_layout.newIndex()) == fs::Kind::File) {
                fs::Error error = fs::makeFolders(m_layout.backupFolder());
                if (!error)
                    error = fs::moveReplacing(m_layout.newIndex(), m_layout.backupIndex());
                if (error)
                    return failed("无法更新备份索引", error);
                fs::flushFolder(m_layout.backupFolder());
            }
            // Originals given back: what the new index no longer names leaves the store, only once
            // that index is in place.
            for (const std::string& path : m_plan.dropKept) {
                if (m_guarding && !reachable(m_workPins, "backup/files/" + path))
                    continue;
                if (const fs::Error error = fs::removeFile(stored(path)))
                    return failed("无法从备份中删除已放回的文件 " + path, error);
            }
        } else if (m_plan.index == Plan::Index::Drop) {
            // The index goes first: a store without an index is only leftovers, never offered.
            if (const fs::Error error = fs::removeFile(m_layout.backupIndex()))
                return failed("无法删除备份索引", error);
            fs::flushFolder(m_layout.backupFolder());
            if (!step("trash backup"))
                return Outcome::Stopped;
            m_workPins.release("");
            if (const fs::Error error = Trash(m_layout.trash()).take(m_layout.backupFolder()))
                return failed("无法移走已用完的备份", error);
        }
        return cleanUp();
    }

private:
    // Whether a path read back from the journal may be acted on: it leads through no link but the
    // recorded ones and no file on the way (a folder that is not there is fine: nothing is there).
    static bool reachable(PinnedFolders& pins, const std::string& relative)
    {
        PinnedFolders::Refusal why;
        return pins.pathOf(relative, &why) || why.problem == PinnedFolders::Problem::Missing;
    }

    bool allowed(const std::string& path) const
    {
        if (!m_guarding)
            return true;
        if (reachable(m_installPins, path) && reachable(m_workPins, "aside/" + path) &&
            reachable(m_workPins, "staging/" + path) && reachable(m_workPins, "backup/files/" + path))
            return true;
        m_log << "tqcn-extract: 拒绝安装记录中的路径 " << path << "：它不在安装目录之内。" << std::endl;
        ++m_refused;
        return false;
    }

    bool allowedFolder(const std::string& folder) const
    {
        if (!m_guarding || reachable(m_installPins, folder))
            return true;
        m_log << "tqcn-extract: 拒绝安装记录中的文件夹 " << folder << "：它不在安装目录之内。" << std::endl;
        ++m_refused;
        return false;
    }

    // Where the original of a done put lies after the commit: set aside, or swapped out to the
    // staged path (which the new file has left). Empty when there is none.
    std::string originalOf(const std::string& path) const
    {
        if (fs::kindOf(aside(path)) != fs::Kind::Missing)
            return aside(path);
        if (fs::kindOf(staged(path)) == fs::Kind::File)
            return staged(path);
        return {};
    }

    // Every original of this commit is to be kept, no store exists yet and nothing was set aside:
    // then staging, emptied by the moves of everything but the originals, is the store's files.
    bool firstStoreInOneRename() const
    {
        bool anyKept = false;
        for (const Plan::Move& move : m_plan.moves) {
            if (move.existed && !move.keepOld)
                return false;
            anyKept = anyKept || move.keepOld;
        }
        return anyKept && fs::kindOf(m_layout.backupFiles()) == fs::Kind::Missing &&
               fs::kindOf(m_layout.aside()) == fs::Kind::Missing;
    }

    // Undoes a put that set nothing aside: not done at all, done by a swap (the original now at
    // the staged path) or done by a rename to a free name. Where the staged file is now tells, or in
    // an installation copied since (every identity changed), the content.
    fs::Error undoPut(const Plan::Move& move) const
    {
        fs::Error refusal;
        const std::string targetPath = target(move.path, &refusal);
        const std::string stagedPath = staged(move.path);
        if (refusal)
            return refusal;
        if (fs::kindOf(targetPath) != fs::Kind::File)
            return {}; // nothing of ours there
        const std::string there = fs::identityOf(targetPath);
        const bool byIdentity = !move.identity.empty() && there == move.identity;
        if (!move.existed) {
            // Nothing was there: the file there is ours when it is the staged one, or a copy of it
            // that a move across disks made before it was cut off.
            const bool ours = byIdentity || move.digest.empty() || contentDigest(targetPath) == move.digest;
            return ours ? takeBack(move.path, targetPath) : fs::Error{};
        }
        // Journals of before the swaps, and systems without identities, made no swaps.
        if (move.identity.empty())
            return {};
        if (!byIdentity) {
            if (!there.empty() && fs::identityOf(stagedPath) == move.identity)
                return {}; // not done: what was there is still there
            // Copied since: our content in place means done, unless the staged path holds the same
            // content too (a reinstall of the same file): then nothing needs undoing, and the file
            // in place keeps the player's mode.
            if (move.digest.empty() || contentDigest(targetPath) != move.digest ||
                fs::kindOf(stagedPath) != fs::Kind::File || contentDigest(stagedPath) == move.digest)
                return {};
        }
        if (fs::kindOf(stagedPath) != fs::Kind::File)
            return takeBack(move.path, targetPath);
        fs::Error error;
        switch (fs::exchange(stagedPath, targetPath, &error)) {
        case fs::Swap::Exchanged:
            return {};
        case fs::Swap::Failed:
            return error;
        case fs::Swap::Missing:
        case fs::Swap::Unsupported:
            break;
        }
        return fs::moveReplacing(stagedPath, targetPath);
    }

    // A new file taken out of the installation again, back to staging (which goes to the trash).
    fs::Error takeBack(const std::string& path, const std::string& targetPath) const
    {
        FolderMaker folders = workFolders();
        fs::Error error = folders.make(joined("staging", folderOf(path)));
        if (!error)
            error = fs::moveReplacing(targetPath, staged(path));
        return error ? fs::removeFile(targetPath) : fs::Error{};
    }

    fs::Error keep(const std::string& path, const std::string& original, FolderMaker& folders) const
    {
        fs::Error error = folders.make(joined("backup/files", folderOf(path)));
        if (!error)
            error = fs::moveReplacing(original, stored(path));
        return error;
    }

    // A folder of the installation removed when empty; its own pins go first, or Windows would
    // refuse to remove a folder held open.
    fs::Error removeFolder(const std::string& folder) const
    {
        m_installPins.release(folder);
        fs::Error refusal;
        const std::string path = target(folder, &refusal);
        return refusal ? refusal : fs::removeFolderIfEmpty(path);
    }

    static std::string pinned(PinnedFolders& pins, const std::string& root, const std::string& relative,
                              fs::Error* refusal)
    {
        PinnedFolders::Refusal why;
        if (const std::optional<std::string> path = pins.pathOf(relative, &why))
            return *path;
        if (why.problem == PinnedFolders::Problem::Missing)
            return root + '/' + relative; // nothing there to act on, and nothing to be found
        if (refusal)
            *refusal = {fs::ErrorKind::Other, why.text};
        return {};
    }
    static std::string pinned(PinnedFolders& pins, const std::string& root, const std::string& relative)
    {
        return pinned(pins, root, relative, nullptr);
    }

    Outcome cleanUp() const
    {
        if (!step("clean up"))
            return Outcome::Stopped;
        // Refused paths may have left their set-aside files: the caller keeps them with the journal.
        if (m_refused > 0)
            return Outcome::Done;
        // Renamed whole into the trash, not deleted: the run reports without waiting for freed
        // blocks. After the moves nothing in them is needed any more; still, where the trash cannot
        // take them they stay with the journal rather than being deleted on the spot.
        m_workPins.release("");
        const Trash trash(m_layout.trash());
        for (const std::string& folder : {m_layout.staging(), m_layout.aside()}) {
            if (const fs::Error error = trash.take(folder)) {
                m_log << "tqcn-extract: 无法清理 " << folder << "：" << error.text << std::endl;
                return Outcome::Failed;
            }
        }
        // Not flushed: a journal that comes back after a power loss is settled again, to the same end.
        fs::Error error = fs::removeFile(m_layout.newIndex());
        if (!error)
            error = fs::removeFile(m_layout.journal());
        if (error) {
            m_log << "tqcn-extract: 无法删除安装记录：" << error.text << std::endl;
            return Outcome::Failed;
        }
        return Outcome::Done;
    }

    const WorkLayout& m_layout;
    const std::string m_destination;
    const Plan& m_plan;
    std::ostream& m_log;
    const StepObserver& m_observer;
    bool m_guarding = false;
    mutable std::size_t m_refused = 0;
    mutable PinnedFolders m_installPins;
    mutable PinnedFolders m_workPins;
};

// Whether the journal on disk now carries the commit mark, read as a recovery would read it.
bool committedOnDisk(const WorkLayout& layout)
{
    std::string text;
    Journal journal;
    std::string why;
    return fs::readWhole(layout.journal(), &text) && parseJournal(std::move(text), &journal, &why) &&
           journal.committed;
}

} // namespace

Transaction::Transaction(WorkLayout layout, std::string destination, std::ostream& log)
    : m_layout(std::move(layout)), m_destination(std::move(destination)), m_log(log)
{}

bool Transaction::step(const std::string& name) const
{
    return !m_observer || m_observer(name);
}

TransactionResult Transaction::run(const TransactionPlan& input)
{
    TransactionResult result;
    // Which file each put stages, for a recovery to tell a swapped pair from one not yet swapped.
    TransactionPlan plan = input;
    for (Plan::Move& move : plan.moves) {
        if (move.kind == Plan::Kind::Put && move.identity.empty())
            move.identity = fs::identityOf(m_layout.staging() + '/' + move.path);
    }
    const Steps steps(m_layout, m_destination, plan, m_log, m_observer);
    const auto abandoned = [&result] {
        result.abandoned = true;
        return result;
    };

    // The staged files reach the disk before the journal that points at them.
    if (!step("flush staging"))
        return abandoned();
    if (m_stagingFlush.valid())
        m_stagingFlush.get();
    else
        fs::flushFileSystem(m_layout.staging());
    if (plan.index == Plan::Index::Replace) {
        if (!step("new index"))
            return abandoned();
        if (const fs::Error error = fs::writeDurably(m_layout.newIndex(), plan.newIndexText)) {
            result.error = error;
            return result;
        }
    }
    if (!step("journal"))
        return abandoned();
    if (const fs::Error error = fs::writeDurably(m_layout.journal(), journalText(plan))) {
        fs::removeFile(m_layout.newIndex());
        result.error = error;
        return result;
    }
    m_log << "tqcn-extract: 开始提交 " << plan.moves.size() << " 个文件。" << std::endl;

    const auto fail = [&](const std::string& path, fs::Error error) {
        m_log << "tqcn-extract: 无法替换 " << path << "：" << error.text << "。正在撤销已做的改动。"
              << std::endl;
        result.failedPath = path;
        result.error = std::move(error);
        result.rolledBack = true;
        const Outcome undone = steps.rollBack();
        result.abandoned = undone == Outcome::Stopped;
        result.rollbackComplete = undone == Outcome::Done;
        m_log << "tqcn-extract: 撤销"
              << (result.rollbackComplete ? "完成，安装目录与之前相同。"
                                          : "未能全部完成，安装记录已保留，下次启动时继续撤销。")
              << std::endl;
        return result;
    };

    FolderMaker installFolders = steps.installFolders();
    for (const std::string& folder : plan.newFolders) {
        if (!step("folder " + folder))
            return abandoned();
        if (fs::Error error = installFolders.make(folder))
            return fail(folder, std::move(error));
    }
    FolderMaker asideFolders = steps.workFolders();
    std::size_t done = 0;
    for (const Plan::Move& move : plan.moves) {
        if (m_progress)
            m_progress(done++, plan.moves.size());
        if (move.kind == Plan::Kind::Put) {
            // One call does both where the system can swap; both steps come before it.
            if ((move.existed && !step("aside " + move.path)) || !step("put " + move.path))
                return abandoned();
            if (fs::Error error = steps.put(move, asideFolders))
                return fail(move.path, std::move(error));
            continue;
        }
        fs::Error refusal;
        const std::string target = steps.target(move.path, &refusal);
        if (refusal)
            return fail(move.path, std::move(refusal));
        const fs::Kind present = fs::kindOf(target);
        if (present == fs::Kind::Folder)
            return fail(move.path, {fs::ErrorKind::Other, move.path + ": 此处是一个文件夹，不能用文件替换"});
        if (present == fs::Kind::File) {
            if (!step("aside " + move.path))
                return abandoned();
            fs::Error error = asideFolders.make(joined("aside", folderOf(move.path)));
            if (!error)
                error = fs::moveReplacing(target, steps.aside(move.path));
            if (error)
                return fail(move.path, std::move(error));
        }
        if (move.kind == Plan::Kind::Restore) {
            // A link: the store keeps its original until the new index no longer names it.
            if (!step("put " + move.path))
                return abandoned();
            if (fs::Error error = fs::linkOrCopy(steps.stored(move.path), target))
                return fail(move.path, std::move(error));
        }
    }

    if (!step("commit mark"))
        return abandoned();
    if (const fs::Error error = fs::appendDurably(m_layout.journal(), kCommitted)) {
        // Without the mark a later recovery would undo: do it now, while the cause is known. A mark
        // that was written but not confirmed on disk counts as written, as a recovery would read it.
        if (!committedOnDisk(m_layout))
            return fail(m_layout.journal(), error);
        m_log << "tqcn-extract: 提交标记已写入，但无法确认已存到磁盘：" << error.text << std::endl;
    }
    result.committed = true;
    m_log << "tqcn-extract: 提交完成。" << std::endl;
    switch (steps.fileAway(false)) {
    case Outcome::Done:
        break;
    case Outcome::Stopped:
        return abandoned();
    case Outcome::Failed:
        result.finished = false;
        m_log << "tqcn-extract: 新文件已全部就位，但原版文件未能全部存入备份；安装记录已保留，"
                 "下次启动时会继续完成。"
              << std::endl;
        break;
    }
    return result;
}

Transaction::Recovery Transaction::recover(const WorkLayout& layout, const std::string& destination,
                                           std::ostream& log, const StepObserver& observer)
{
    std::string text;
    if (fs::kindOf(layout.journal()) == fs::Kind::Missing) {
        // Killed before the journal was in place: nothing of the installation was touched.
        const bool leftovers = fs::kindOf(layout.staging()) != fs::Kind::Missing ||
                               fs::kindOf(layout.newIndex()) != fs::Kind::Missing;
        const Trash trash(layout.trash());
        trash.discard(layout.staging());
        trash.discard(layout.aside());
        fs::removeFile(layout.newIndex());
        fs::removeFile(layout.journal() + fs::partSuffix);
        if (leftovers)
            log << "tqcn-extract: 已删除未完成安装的暂存文件，安装目录未被改动。" << std::endl;
        return Recovery::Nothing;
    }
    Journal journal;
    std::string why;
    if (!fs::readWhole(layout.journal(), &text)) {
        log << "tqcn-extract: 无法读取安装日志 " << layout.journal() << "。" << std::endl;
        return Recovery::Failed; // still there, unread: tried again next time
    }
    if (!parseJournal(std::move(text), &journal, &why))
        return setAsideJournal(layout, why, log) ? Recovery::SetAside : Recovery::Failed;
    Steps steps(layout, destination, journal.plan, log, observer);
    steps.guardPaths();
    Recovery recovery = Recovery::Failed;
    if (journal.committed) {
        log << "tqcn-extract: 上次安装已提交，正在完成收尾（" << journal.plan.moves.size() << " 个文件）。"
            << std::endl;
        recovery = steps.fileAway(true) == Outcome::Done ? Recovery::Completed : Recovery::Failed;
    } else {
        log << "tqcn-extract: 上次安装在提交中途中断，正在撤销（" << journal.plan.moves.size()
            << " 个文件）。" << std::endl;
        recovery = steps.rollBack() == Outcome::Done ? Recovery::RolledBack : Recovery::Failed;
    }
    if (recovery == Recovery::Failed || steps.refused() == 0)
        return recovery;
    steps.releaseFolders(); // Windows moves no folder that is held open
    return setAsideJournal(layout, std::to_string(steps.refused()) + " paths outside the installation", log)
               ? Recovery::SetAside
               : Recovery::Failed;
}

} // namespace tqcn_extract
