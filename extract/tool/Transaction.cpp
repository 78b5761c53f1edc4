#include "extract/tool/Transaction.h"

#include "extract/tool/BookkeepingPath.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>

namespace tqcn_extract {

namespace {

using Plan = TransactionPlan;

// Version 1 named the installation by its absolute path; version 2 names nothing outside the folder
// the journal lies in. Both are read, a version 1 destination being ignored.
constexpr const char* kHeader = "tqcn-journal 2";
constexpr const char* kHeaderV1 = "tqcn-journal 1";
constexpr const char* kCommitted = "committed";

// Names may hold any byte but '/' separators; tabs, newlines and backslashes are escaped so that
// one record stays one line.
std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(
            unescaped(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

std::string journalText(const Plan& plan)
{
    std::string text = std::string(kHeader) + '\n';
    for (const std::string& link : plan.links)
        text += "link\t" + escaped(link) + '\n';
    for (const std::string& folder : plan.newFolders)
        text += "folder\t" + escaped(folder) + '\n';
    for (const Plan::Move& move : plan.moves) {
        text += (move.kind == Plan::Kind::Put ? "put\t" : "remove\t") + escaped(move.path) + '\t' +
                (move.existed ? '1' : '0') + '\t' + (move.keepOld ? '1' : '0') + '\n';
    }
    for (const std::string& folder : plan.dropFolders)
        text += "drop-folder\t" + escaped(folder) + '\n';
    for (const std::string& path : plan.dropKept)
        text += "drop-kept\t" + escaped(path) + '\n';
    // Last of the journal proper: a journal without it was not written whole.
    text += "index\t" + std::to_string(static_cast<int>(plan.index)) + '\n';
    return text;
}

struct Journal
{
    Plan plan;
    bool committed = false;
};

std::optional<bool> flag(const std::string& field)
{
    if (field == "1")
        return true;
    if (field == "0")
        return false;
    return std::nullopt;
}

std::optional<Plan::Index> indexKind(const std::string& field)
{
    int value = -1;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || value < 0 ||
        value > static_cast<int>(Plan::Index::Drop))
        return std::nullopt;
    return static_cast<Plan::Index>(value);
}

// Reads a journal without ever throwing; *why says what was wrong with one that cannot be used.
// A kill can leave only the commit mark half-written (the rest was renamed into place whole), and
// a file system that lost the end of a write may show zero bytes there: both read as "no mark".
bool parseJournal(std::string text, Journal* journal, std::string* why)
{
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    const std::size_t lastBreak = text.rfind('\n');
    text.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1); // a cut-off last line is dropped
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || (line != kHeader && line != kHeaderV1)) {
        *why = text.empty() ? "empty" : "no journal header";
        return false;
    }
    bool indexSeen = false;
    const auto bad = [&](const std::string& reason) {
        *why = reason + ": " + line;
        return false;
    };
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const std::vector<std::string> f = fields(line);
        const bool pathField = f.size() >= 2 && f[0] != "destination" && f[0] != "index";
        if (pathField && !isSafeRelativePath(f[1]))
            return bad("a path that is not within the installation");
        if (f[0] == kCommitted && f.size() == 1 && indexSeen) {
            journal->committed = true;
        } else if (indexSeen) {
            return bad("a record after the end");
        } else if (f[0] == "destination" && f.size() == 2) {
            // Version 1 only: the installation is the folder the journal is found in now.
        } else if (f[0] == "link" && f.size() == 2) {
            journal->plan.links.push_back(f[1]);
        } else if (f[0] == "folder" && f.size() == 2) {
            journal->plan.newFolders.push_back(f[1]);
        } else if ((f[0] == "put" || f[0] == "remove") && f.size() == 4) {
            const std::optional<bool> existed = flag(f[2]);
            const std::optional<bool> keepOld = flag(f[3]);
            if (!existed || !keepOld)
                return bad("a move that cannot be read");
            journal->plan.moves.push_back(
                {f[0] == "put" ? Plan::Kind::Put : Plan::Kind::Remove, f[1], *existed, *keepOld});
        } else if (f[0] == "drop-folder" && f.size() == 2) {
            journal->plan.dropFolders.push_back(f[1]);
        } else if (f[0] == "drop-kept" && f.size() == 2) {
            journal->plan.dropKept.push_back(f[1]);
        } else if (f[0] == "index" && f.size() == 2) {
            const std::optional<Plan::Index> index = indexKind(f[1]);
            if (!index)
                return bad("an index record that cannot be read");
            journal->plan.index = *index;
            indexSeen = true;
        } else {
            return bad("a record that cannot be read");
        }
    }
    if (!indexSeen) {
        *why = "not written whole (no index record)";
        return false;
    }
    return true;
}

std::string timeStamp()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

// Moves a journal that cannot be trusted, with the files it had set aside, below set-aside/, where
// nothing deletes them; the staged new files are of no use and go. False when the journal stays.
bool setAsideJournal(const WorkLayout& layout, const std::string& why, std::ostream& log)
{
    std::string folder = layout.setAside() + '/' + timeStamp();
    for (int n = 2; fs::kindOf(folder) != fs::Kind::Missing && n < 100; ++n)
        folder = layout.setAside() + '/' + timeStamp() + '-' + std::to_string(n);
    if (const fs::Error error = fs::makeFolders(folder)) {
        log << "tqcn-extract: 无法保存无法使用的安装记录：" << error.text << std::endl;
        return false;
    }
    if (fs::kindOf(layout.aside()) != fs::Kind::Missing)
        fs::moveReplacing(layout.aside(), folder + "/aside");
    if (const fs::Error error = fs::moveReplacing(layout.journal(), folder + "/journal")) {
        log << "tqcn-extract: 无法移走无法使用的安装记录：" << error.text << std::endl;
        return false;
    }
    fs::flushFolder(layout.workFolder);
    fs::removeTree(layout.staging());
    fs::removeFile(layout.newIndex());
    log << "tqcn-extract: 上次安装的记录无法使用（" << why << "），已连同被替换下的文件移到 " << folder
        << " 留作排查。" << std::endl;
    return true;
}

// Makes each folder once per run: thousands of files share a few dozen folders.
class FolderMaker
{
public:
    fs::Error make(const std::string& folder)
    {
        if (m_made.count(folder))
            return {};
        fs::Error error = fs::makeFolders(folder);
        if (!error)
            m_made.insert(folder);
        return error;
    }

private:
    std::set<std::string> m_made;
};

class Steps
{
public:
    Steps(const WorkLayout& layout, std::string destination, const Plan& plan, std::ostream& log,
          const StepObserver& observer)
        : m_layout(layout), m_destination(std::move(destination)), m_plan(plan), m_log(log),
          m_observer(observer)
    {}

    bool step(const std::string& name) const { return !m_observer || m_observer(name); }

    // A recovery acts only on paths that stay within the installation (and on set-aside files
    // that stay within the working folder); the others are refused and counted.
    void guardPaths()
    {
        m_installGuard.emplace(m_destination, m_plan.links);
        m_workGuard.emplace(m_layout.workFolder);
    }
    std::size_t refused() const { return m_refused; }

    std::string target(const std::string& path) const { return m_destination + '/' + path; }
    std::string aside(const std::string& path) const { return m_layout.aside() + '/' + path; }
    std::string staged(const std::string& path) const { return m_layout.staging() + '/' + path; }

    // Moves back every file set aside and takes away every file added. True when all is back.
    bool rollBack() const
    {
        bool complete = true;
        for (auto it = m_plan.moves.rbegin(); it != m_plan.moves.rend(); ++it) {
            if (!step("undo " + it->path))
                return false;
            if (!allowed(it->path))
                continue;
            const std::string targetPath = target(it->path);
            const std::string asidePath = aside(it->path);
            fs::removeFile(targetPath + fs::partSuffix);
            fs::removeFile(asidePath + fs::partSuffix);
            if (fs::kindOf(asidePath) != fs::Kind::Missing) {
                if (const fs::Error error = fs::moveReplacing(asidePath, targetPath)) {
                    m_log << "tqcn-extract: 无法放回 " << it->path << "：" << error.text << std::endl;
                    complete = false;
                }
            } else if (it->kind == Plan::Kind::Put && !it->existed &&
                       fs::kindOf(targetPath) == fs::Kind::File) {
                fs::removeFile(targetPath);
            }
        }
        for (auto it = m_plan.newFolders.rbegin(); it != m_plan.newFolders.rend(); ++it) {
            if (allowedFolder(*it))
                fs::removeFolderIfEmpty(target(*it));
        }
        if (!complete)
            return false;
        return cleanUp();
    }

    // After the commit mark: files set aside go into the store or away, the index is replaced.
    // A recovery also removes part files that a killed copy across file systems left.
    bool fileAway(bool recovering) const
    {
        // Without a store yet, the folder of set-aside files becomes the store's files in one
        // rename once the others are deleted from it, instead of one rename per original.
        const bool wholeFolder = std::any_of(m_plan.moves.begin(), m_plan.moves.end(),
                                             [](const Plan::Move& m) { return m.keepOld; }) &&
                                 fs::kindOf(m_layout.backupFiles()) == fs::Kind::Missing;
        FolderMaker folders;
        for (const Plan::Move& move : m_plan.moves) {
            if (!allowed(move.path))
                continue;
            const std::string asidePath = aside(move.path);
            if (recovering)
                fs::removeFile(target(move.path) + fs::partSuffix);
            if (wholeFolder && move.keepOld) {
                if (!step("file " + move.path))
                    return false;
                continue;
            }
            if (fs::kindOf(asidePath) == fs::Kind::Missing)
                continue;
            if (!step("file " + move.path))
                return false;
            if (move.keepOld)
                keep(move.path, folders);
            else
                fs::removeFile(asidePath);
        }
        if (wholeFolder && fs::kindOf(m_layout.aside()) == fs::Kind::Folder) {
            fs::makeFolders(m_layout.backupFolder());
            if (fs::moveReplacing(m_layout.aside(), m_layout.backupFiles())) {
                for (const Plan::Move& move : m_plan.moves) {
                    if (move.keepOld && allowed(move.path) &&
                        fs::kindOf(aside(move.path)) != fs::Kind::Missing)
                        keep(move.path, folders);
                }
            }
        }
        for (const std::string& folder : m_plan.dropFolders) {
            if (allowedFolder(folder))
                fs::removeFolderIfEmpty(target(folder));
        }
        if (!step("index"))
            return false;
        if (m_plan.index == Plan::Index::Replace && fs::kindOf(m_layout.newIndex()) == fs::Kind::File) {
            fs::makeFolders(m_layout.backupFolder());
            if (const fs::Error error = fs::moveReplacing(m_layout.newIndex(), m_layout.backupIndex()))
                m_log << "tqcn-extract: 无法更新备份索引：" << error.text << std::endl;
            fs::flushFolder(m_layout.backupFolder());
            // Originals given back: what the new index no longer names leaves the store.
            for (const std::string& path : m_plan.dropKept) {
                if (!m_workGuard || m_workGuard->allows("backup/files/" + path))
                    fs::removeFile(m_layout.backupFiles() + '/' + path);
            }
        } else if (m_plan.index == Plan::Index::Drop) {
            // The index goes first: a store without an index is only leftovers, never offered.
            fs::removeFile(m_layout.backupIndex());
            fs::flushFolder(m_layout.backupFolder());
            fs::removeTree(m_layout.backupFolder());
        }
        return cleanUp();
    }

private:
    bool allowed(const std::string& path) const
    {
        if (!m_installGuard)
            return true;
        if (m_installGuard->allows(path) && m_workGuard->allows("aside/" + path) &&
            m_workGuard->allows("backup/files/" + path))
            return true;
        m_log << "tqcn-extract: 拒绝安装记录中的路径 " << path << "：它不在安装目录之内。" << std::endl;
        ++m_refused;
        return false;
    }

    bool allowedFolder(const std::string& folder) const
    {
        if (!m_installGuard || m_installGuard->allows(folder))
            return true;
        m_log << "tqcn-extract: 拒绝安装记录中的文件夹 " << folder << "：它不在安装目录之内。" << std::endl;
        ++m_refused;
        return false;
    }

    void keep(const std::string& path, FolderMaker& folders) const
    {
        const std::string kept = m_layout.backupFiles() + '/' + path;
        fs::Error error = folders.make(fs::parentOf(kept));
        if (!error)
            error = fs::moveReplacing(aside(path), kept);
        if (error)
            m_log << "tqcn-extract: 无法保存原版文件 " << path << "：" << error.text << std::endl;
    }

    bool cleanUp() const
    {
        if (!step("clean up"))
            return false;
        // Refused paths may have left their set-aside files: the caller keeps them with the journal.
        if (m_refused > 0)
            return true;
        fs::removeTree(m_layout.staging());
        fs::removeTree(m_layout.aside());
        fs::removeFile(m_layout.newIndex());
        // Not flushed: a journal that comes back after a power loss is settled again, to the same end.
        fs::removeFile(m_layout.journal());
        return true;
    }

    const WorkLayout& m_layout;
    const std::string m_destination;
    const Plan& m_plan;
    std::ostream& m_log;
    const StepObserver& m_observer;
    std::optional<PathGuard> m_installGuard;
    std::optional<PathGuard> m_workGuard;
    mutable std::size_t m_refused = 0;
};

} // namespace

Transaction::Transaction(WorkLayout layout, std::string destination, std::ostream& log)
    : m_layout(std::move(layout)), m_destination(std::move(destination)), m_log(log)
{}

bool Transaction::step(const std::string& name) const
{
    return !m_observer || m_observer(name);
}

TransactionResult Transaction::run(const TransactionPlan& plan)
{
    TransactionResult result;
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
        result.rollbackComplete = steps.rollBack();
        m_log << "tqcn-extract: 撤销"
              << (result.rollbackComplete ? "完成，安装目录与之前相同。" : "未能全部完成。") << std::endl;
        return result;
    };

    for (const std::string& folder : plan.newFolders) {
        if (!step("folder " + folder))
            return abandoned();
        if (fs::Error error = fs::makeFolders(steps.target(folder)))
            return fail(folder, std::move(error));
    }
    FolderMaker asideFolders;
    std::size_t done = 0;
    for (const Plan::Move& move : plan.moves) {
        if (m_progress)
            m_progress(done++, plan.moves.size());
        const std::string target = steps.target(move.path);
        const std::string aside = steps.aside(move.path);
        const fs::Status status = fs::statusOf(target);
        const fs::Kind present = status.kind;
        if (present == fs::Kind::Folder)
            return fail(move.path, {fs::ErrorKind::Other, target + ": 此处是一个文件夹，不能用文件替换"});
        if (present == fs::Kind::File) {
            if (!step("aside " + move.path))
                return abandoned();
            fs::Error error = asideFolders.make(fs::parentOf(aside));
            if (!error)
                error = fs::moveReplacing(target, aside);
            if (error)
                return fail(move.path, std::move(error));
        }
        if (move.kind == Plan::Kind::Put) {
            if (!step("put " + move.path))
                return abandoned();
            const std::string staged = steps.staged(move.path);
            // A replaced file keeps the permissions the player's file had.
            if (present == fs::Kind::File)
                fs::setPermissions(staged, status.permissions);
            if (fs::Error error = fs::moveReplacing(staged, target))
                return fail(move.path, std::move(error));
        }
    }

    if (!step("commit mark"))
        return abandoned();
    if (const fs::Error error = fs::appendDurably(m_layout.journal(), kCommitted)) {
        // Without the mark a later recovery would undo: do it now, while the cause is known.
        return fail(m_layout.journal(), error);
    }
    result.committed = true;
    m_log << "tqcn-extract: 提交完成。" << std::endl;
    if (!steps.fileAway(false))
        return abandoned();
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
        fs::removeTree(layout.staging());
        fs::removeTree(layout.aside());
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
        recovery = steps.fileAway(true) ? Recovery::Completed : Recovery::Failed;
    } else {
        log << "tqcn-extract: 上次安装在提交中途中断，正在撤销（" << journal.plan.moves.size()
            << " 个文件）。" << std::endl;
        recovery = steps.rollBack() ? Recovery::RolledBack : Recovery::Failed;
    }
    if (recovery == Recovery::Failed || steps.refused() == 0)
        return recovery;
    return setAsideJournal(layout, std::to_string(steps.refused()) + " paths outside the installation", log)
               ? Recovery::SetAside
               : Recovery::Failed;
}

} // namespace tqcn_extract
