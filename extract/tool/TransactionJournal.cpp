#include "extract/tool/TransactionJournal.h"

#include "extract/tool/BookkeepingPath.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

namespace tqcn_extract {

namespace {

using Plan = TransactionPlan;

// Version 1 named the installation by its absolute path; version 2 names nothing outside the folder
// the journal lies in; version 3 adds to each put which file was staged for it, since a swap leaves
// a file at both ends of the move. All are read, a version 1 destination being ignored.
constexpr const char* kHeader = "tqcn-journal 3";
constexpr const char* kHeaderV2 = "tqcn-journal 2";
constexpr const char* kHeaderV1 = "tqcn-journal 1";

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

const char* recordOf(Plan::Kind kind)
{
    switch (kind) {
    case Plan::Kind::Put:
        return "put";
    case Plan::Kind::Remove:
        return "remove";
    case Plan::Kind::Restore:
        break;
    }
    return "restore";
}

} // namespace

std::string journalText(const Plan& plan)
{
    std::string text = std::string(kHeader) + '\n';
    for (const std::string& link : plan.links)
        text += "link\t" + escaped(link) + '\n';
    for (const std::string& folder : plan.newFolders)
        text += "folder\t" + escaped(folder) + '\n';
    for (const Plan::Move& move : plan.moves) {
        text += std::string(recordOf(move.kind)) + '\t' + escaped(move.path) + '\t' +
                (move.existed ? '1' : '0') + '\t' + (move.keepOld ? '1' : '0');
        if (move.kind == Plan::Kind::Put)
            text += '\t' + escaped(move.identity) + '\t' + escaped(move.digest);
        text += '\n';
    }
    for (const std::string& folder : plan.dropFolders)
        text += "drop-folder\t" + escaped(folder) + '\n';
    for (const std::string& path : plan.dropKept)
        text += "drop-kept\t" + escaped(path) + '\n';
    // Last of the journal proper: a journal without it was not written whole.
    text += "index\t" + std::to_string(static_cast<int>(plan.index)) + '\n';
    return text;
}

namespace {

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

} // namespace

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
    if (!std::getline(in, line) || (line != kHeader && line != kHeaderV2 && line != kHeaderV1)) {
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
        } else if ((f[0] == "put" && (f.size() == 4 || f.size() == 6)) ||
                   ((f[0] == "remove" || f[0] == "restore") && f.size() == 4)) {
            const std::optional<bool> existed = flag(f[2]);
            const std::optional<bool> keepOld = flag(f[3]);
            if (!existed || !keepOld)
                return bad("a move that cannot be read");
            Plan::Move move;
            move.kind = f[0] == "put"      ? Plan::Kind::Put
                        : f[0] == "remove" ? Plan::Kind::Remove
                                           : Plan::Kind::Restore;
            move.path = f[1];
            move.existed = *existed;
            move.keepOld = *keepOld;
            if (f.size() == 6) {
                move.identity = f[4];
                move.digest = f[5];
            }
            journal->plan.moves.push_back(std::move(move));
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

namespace {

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

} // namespace

std::string freshSetAsideFolder(const WorkLayout& layout, fs::Error* error)
{
    std::string folder = layout.setAside() + '/' + timeStamp();
    for (int n = 2; fs::kindOf(folder) != fs::Kind::Missing && n < 100; ++n)
        folder = layout.setAside() + '/' + timeStamp() + '-' + std::to_string(n);
    if ((*error = fs::makeFolders(folder)))
        return {};
    return folder;
}

// Moves a journal that cannot be trusted, with the files it had set aside, below set-aside/, where
// nothing deletes them. Staging goes with them: after a swap it holds originals too. False when the
// journal stays.
bool setAsideJournal(const WorkLayout& layout, const std::string& why, std::ostream& log)
{
    fs::Error error;
    const std::string folder = freshSetAsideFolder(layout, &error);
    if (folder.empty()) {
        log << "tqcn-extract: 无法保存无法使用的安装记录：" << error.text << std::endl;
        return false;
    }
    // The journal goes last: while it stays, the files it had set aside are never taken for leftovers.
    for (const auto& [from, to] :
         {std::pair{layout.aside(), folder + "/aside"}, std::pair{layout.staging(), folder + "/staging"},
          std::pair{layout.journal(), folder + "/journal"}}) {
        if (fs::kindOf(from) == fs::Kind::Missing)
            continue;
        if ((error = fs::moveReplacing(from, to))) {
            log << "tqcn-extract: 无法移走无法使用的安装记录：" << error.text << std::endl;
            return false;
        }
    }
    fs::flushFolder(layout.workFolder);
    fs::removeFile(layout.newIndex());
    log << "tqcn-extract: 上次安装的记录无法使用（" << why << "），已连同被替换下的文件移到 " << folder
        << " 留作排查。" << std::endl;
    return true;
}

} // namespace tqcn_extract
