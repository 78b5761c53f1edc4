#include "extract/tool/BackupStore.h"

#include "extract/tool/BookkeepingPath.h"
#include "extract/tool/ContentDigest.h"
#include "extract/tool/PinnedFolders.h"
#include "extract/tool/TransactionJournal.h"

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

namespace tqcn_extract {

namespace {

// Version 2 ends with a record counting the ones before it, so that an index cut short is told
// from a shorter one; version 1 is still read.
constexpr const char* kIndexHeader = "tqcn-backup 2";
constexpr const char* kIndexHeaderV1 = "tqcn-backup 1";
constexpr const char* kEndRecord = "end";

bool isDigest(const std::string& original)
{
    return original != BackupStore::kKept && original != BackupStore::kAdded &&
           original != BackupStore::kFolder && !original.empty();
}

// Paths are the last field, so only newlines need care; member names with them are refused
// by the extractor anyway.
bool plainPath(const std::string& path)
{
    return !path.empty() && path.find('\n') == std::string::npos && path.find('\r') == std::string::npos;
}

} // namespace

BackupStore::BackupStore(WorkLayout layout, std::string destination)
    : m_layout(std::move(layout)), m_destination(std::move(destination))
{}

BackupStore::Load BackupStore::load()
{
    m_entries.clear();
    m_links.clear();
    m_refused.clear();
    m_unreadable.clear();
    const auto unreadable = [this](std::string why) {
        m_entries.clear();
        m_links.clear();
        m_refused.clear();
        m_unreadable = std::move(why);
        return Load::Unreadable;
    };
    if (fs::kindOf(m_layout.backupIndex()) == fs::Kind::Missing)
        return Load::Loaded;
    std::string text;
    if (!fs::readWhole(m_layout.backupIndex(), &text))
        return unreadable("the index cannot be read");
    if (text.empty() || text.back() != '\n')
        return unreadable("the index is cut off in the middle of a line");
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    const bool counted = line == kIndexHeader;
    if (!counted && line != kIndexHeaderV1)
        return unreadable("no index header");
    std::size_t records = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        const std::size_t first = line.find('\t');
        if (counted && line.substr(0, first) == kEndRecord && first != std::string::npos) {
            if (ended || line.substr(first + 1) != std::to_string(records))
                return unreadable("an end record that does not fit: " + line);
            ended = true;
            continue;
        }
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos || ended)
            return unreadable("a record that cannot be read: " + line);
        ++records;
        const std::string path = line.substr(second + 1);
        const std::string original = line.substr(0, first);
        if (!isSafeRelativePath(path)) {
            m_refused.push_back(path);
            continue;
        }
        if (original == kLink)
            m_links.push_back(path);
        else
            m_entries[path] = {original, line.substr(first + 1, second - first - 1)};
    }
    if (counted && !ended)
        return unreadable("the index is cut short (no end record)");
    return Load::Loaded;
}

std::string BackupStore::setAside(fs::Error* error) const
{
    const std::string folder = freshSetAsideFolder(m_layout, error);
    if (folder.empty())
        return {};
    // The files go first: while the index stays, nothing takes them for leftovers.
    for (const auto& [from, to] : {std::pair{m_layout.backupFiles(), folder + "/backup-files"},
                                   std::pair{m_layout.backupIndex(), folder + "/backup-index"}}) {
        if (fs::kindOf(from) == fs::Kind::Missing)
            continue;
        if ((*error = fs::moveReplacing(from, to)))
            return {};
    }
    fs::flushFolder(m_layout.workFolder);
    return folder;
}

std::string BackupStore::indexText(const std::map<std::string, Entry>& entries,
                                   const std::vector<std::string>& links)
{
    std::string text = std::string(kIndexHeader) + '\n';
    std::size_t records = 0;
    for (const std::string& link : links) {
        if (plainPath(link)) {
            text += std::string(kLink) + "\t\t" + link + '\n';
            ++records;
        }
    }
    for (const auto& [path, entry] : entries) {
        if (plainPath(path)) {
            text += entry.original + '\t' + entry.ours + '\t' + path + '\n';
            ++records;
        }
    }
    return text + kEndRecord + '\t' + std::to_string(records) + '\n';
}

std::vector<BackupStore::Digests>
BackupStore::digestsOf(const std::vector<std::string>& files, const std::vector<std::string>& links,
                       const std::map<std::string, std::string>& stagedDigests,
                       const std::map<std::string, std::string>& originalDigests) const
{
    // Every file there is read: one the index knows, to tell our earlier file from one TerraQuill
    // put there since; any other is an original, whose digest the index keeps so that 还原原版 can
    // tell a stored original that changed since. The staged files were digested as they were
    // written; any other is read. Two halves at once keep the disk and the processor busy.
    std::vector<Digests> digests(files.size());
    const auto work = [&](std::size_t begin, std::size_t end) {
        // Deep folders too: the paths lead through open folders, whatever their length.
        PinnedFolders installation(m_destination, links);
        for (std::size_t i = begin; i < end; ++i) {
            PinnedFolders::Refusal why;
            const std::string path = installation.pathOf(files[i], &why).value_or(target(files[i]));
            const fs::Status status = fs::statusOf(path);
            digests[i].existed = status.kind == fs::Kind::File;
            digests[i].mode = status.permissions;
            const auto taken = originalDigests.find(files[i]);
            if (digests[i].existed && !m_entries.count(files[i]) && taken != originalDigests.end())
                digests[i].previous = taken->second;
            else if (digests[i].existed)
                digests[i].previous = contentDigest(path);
            const auto staged = stagedDigests.find(files[i]);
            digests[i].installed = staged != stagedDigests.end()
                                       ? staged->second
                                       : contentDigest(m_layout.staging() + '/' + files[i]);
        }
    };
    std::future<void> firstHalf = std::async(std::launch::async, work, std::size_t{0}, files.size() / 2);
    work(files.size() / 2, files.size());
    firstHalf.get();
    return digests;
}

TransactionPlan BackupStore::planInstall(const std::vector<std::string>& stagedFiles,
                                         const std::vector<std::string>& stagedFolders,
                                         const std::map<std::string, std::string>& stagedDigests,
                                         const std::map<std::string, std::string>& originalDigests) const
{
    TransactionPlan plan;
    std::map<std::string, Entry> entries = m_entries;
    std::vector<std::string> folders = stagedFolders;
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        // A folder that exists, also through a link the player made, is the player's.
        if (fs::isFolder(target(folder)))
            continue;
        plan.newFolders.push_back(folder);
        entries.try_emplace(folder, Entry{kFolder, {}});
    }

    std::vector<std::string> files = stagedFiles;
    std::sort(files.begin(), files.end());
    // The player's links on the way are recorded, so that reading the bookkeeping back may pass
    // through them again and through no other.
    std::set<std::string> links(m_links.begin(), m_links.end());
    for (const std::string& link : PathGuard::linksOnTheWay(m_destination, files))
        links.insert(link);
    plan.links.assign(links.begin(), links.end());
    const std::vector<Digests> digests = digestsOf(files, plan.links, stagedDigests, originalDigests);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        TransactionPlan::Move move;
        move.kind = TransactionPlan::Kind::Put;
        move.path = path;
        move.existed = digests[i].existed;
        move.mode = digests[i].mode;
        const std::string& previous = digests[i].previous;
        const std::string& installed = digests[i].installed;

        const auto known = entries.find(path);
        if (known == entries.end()) {
            move.keepOld = move.existed;
            entries[path] = {!move.existed ? kAdded : previous.empty() ? kKept : previous, installed};
        } else {
            // Our own earlier file is not an original; anything else there is TerraQuill's now.
            if (move.existed && previous != known->second.ours) {
                move.keepOld = true;
                known->second.original = previous;
            } else if (!move.existed && known->second.original != kAdded) {
                // TerraQuill removed the file since: what we put there now is only ours, and its
                // old original, which TerraQuill no longer has, leaves the store.
                known->second.original = kAdded;
                plan.dropKept.push_back(path);
            }
            known->second.ours = installed;
        }
        plan.moves.push_back(std::move(move));
    }
    plan.index = TransactionPlan::Index::Replace;
    plan.newIndexText = indexText(entries, plan.links);
    return plan;
}

std::vector<BackupStore::Look>
BackupStore::lookAt(const std::vector<const Entries::value_type*>& entries) const
{
    // Reading every installed file and every stored original is most of a restore's work: two
    // halves at once, as for an install. Paths read back from the index lead through open folders
    // (one set per thread): no link but the recorded ones, and any depth.
    std::vector<Look> looks(entries.size());
    const auto work = [&](std::size_t begin, std::size_t end) {
        PinnedFolders installation(m_destination, m_links);
        PinnedFolders store(m_layout.backupFiles(), {});
        const auto reach = [](PinnedFolders& pins,
                              const std::string& relative) -> std::optional<std::string> {
            PinnedFolders::Refusal why;
            if (std::optional<std::string> path = pins.pathOf(relative, &why))
                return path;
            if (why.problem == PinnedFolders::Problem::Missing)
                return std::string(); // nothing there
            return std::nullopt;
        };
        for (std::size_t i = begin; i < end; ++i) {
            const auto& [path, entry] = *entries[i];
            Look& look = looks[i];
            const std::optional<std::string> at = reach(installation, path);
            look.reachable = at.has_value();
            if (!at || entry.original == kFolder)
                continue;
            look.present = at->empty() ? fs::Kind::Missing : fs::kindOf(*at);
            look.ours = look.present == fs::Kind::File && contentDigest(*at) == entry.ours;
            if (!look.ours || entry.original == kAdded)
                continue;
            const std::string stored = reach(store, path).value_or(std::string());
            look.stored = !stored.empty() && fs::kindOf(stored) == fs::Kind::File;
            look.storedAsFiled =
                look.stored && (!isDigest(entry.original) || contentDigest(stored) == entry.original);
        }
    };
    std::future<void> firstHalf = std::async(std::launch::async, work, std::size_t{0}, entries.size() / 2);
    work(entries.size() / 2, entries.size());
    firstHalf.get();
    return looks;
}

TransactionPlan BackupStore::planRestore(RestoreCounts* counts) const
{
    TransactionPlan plan;
    RestoreCounts tally;
    std::vector<const Entries::value_type*> entries;
    for (const auto& entry : m_entries)
        entries.push_back(&entry);
    const std::vector<Look> looks = lookAt(entries);
    std::map<std::string, Entry> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [path, entry] = *entries[i];
        const Look& look = looks[i];
        if (!look.reachable) {
            kept.emplace(path, entry);
            tally.kept.push_back(path);
            continue;
        }
        if (entry.original == kFolder) {
            plan.dropFolders.push_back(path);
            continue;
        }
        if (look.present == fs::Kind::Missing && entry.original == kAdded)
            continue; // already gone
        if (!look.ours) {
            // TerraQuill (or the player) changed or removed it since: it stays as it is, and its
            // original stays in the store rather than being thrown away on a guess.
            ++tally.leftAlone;
            kept.emplace(path, entry);
            continue;
        }
        TransactionPlan::Move move;
        move.path = path;
        move.existed = true;
        if (entry.original == kAdded) {
            move.kind = TransactionPlan::Kind::Remove;
            ++tally.removed;
        } else {
            // Without its original the installed file is all there is: it stays, and so does the
            // entry, for the player (or a helper) to see what is missing. An original that is no
            // longer what was filed is not put back either.
            if (!look.stored || !look.storedAsFiled) {
                kept.emplace(path, entry);
                (look.stored ? tally.changed : tally.kept).push_back(path);
                continue;
            }
            move.kind = TransactionPlan::Kind::Restore;
            plan.dropKept.push_back(path);
            ++tally.putBack;
        }
        plan.moves.push_back(std::move(move));
    }
    std::sort(plan.dropFolders.rbegin(), plan.dropFolders.rend());
    plan.links = m_links;
    if (kept.empty()) {
        plan.index = TransactionPlan::Index::Drop;
        plan.dropKept.clear();
    } else {
        plan.index = TransactionPlan::Index::Replace;
        plan.newIndexText = indexText(kept, m_links);
    }
    if (counts)
        *counts = tally;
    return plan;
}

} // namespace tqcn_extract
