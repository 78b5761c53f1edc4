#pragma once

#include "extract/tool/Transaction.h"

#include <map>
#include <string>
#include <vector>

namespace tqcn_extract {

// The backup store tqcn/backup/: the host's original of every file a localization replaced
// (files/<path>) and an index saying, per path, what the original was and what we installed there.
// It survives restarts and further installs: a second install never files our own earlier file as
// an original, and a file TerraQuill itself changed since becomes the new original.
class BackupStore
{
public:
    struct Entry
    {
        std::string original; // the kept original's digest (kKept in indexes that did not record it),
                              // kAdded or kFolder
        std::string ours;     // content digest of what we installed (empty for folders)
    };
    static constexpr const char* kKept = "kept";
    static constexpr const char* kAdded = "added";
    static constexpr const char* kFolder = "folder";
    // Not an entry: a folder on the way that was the player's link when we installed through it.
    static constexpr const char* kLink = "link";

    // What a restore would do (or did): files put back, files removed, files left alone because
    // TerraQuill changed them since.
    struct RestoreCounts
    {
        std::size_t putBack = 0;
        std::size_t removed = 0;
        std::size_t leftAlone = 0; // changed or removed since: they stay so, their originals stay stored
        // Originals that cannot be put back (missing from the store, or named by a path that would
        // lead out of the installation): the installed file stays and the store keeps the entry.
        std::vector<std::string> kept;
        // Originals in the store that are no longer what was filed: not put back, kept in the store.
        std::vector<std::string> changed;
    };

    BackupStore(WorkLayout layout, std::string destination);

    enum class Load
    {
        Loaded,
        Unreadable, // cannot be read wholly (cut short, damaged, not readable): see unreadableWhy()
    };
    // Reads the index; an absent store is an empty one. Entries whose path is not a plain relative
    // path are left out and listed in refused(). An index that cannot be read wholly leaves the
    // store empty, and must never be taken for "no store".
    Load load();
    const std::string& unreadableWhy() const { return m_unreadable; }
    // Moves the index and the files of an unreadable store below set-aside/, where nothing deletes
    // them, so that the next install starts a store of its own; the folder it went to, or empty
    // (with *error) when it stays.
    std::string setAside(fs::Error* error) const;
    const std::vector<std::string>& refused() const { return m_refused; }
    bool empty() const { return m_entries.empty(); }
    const std::map<std::string, Entry>& entries() const { return m_entries; }

    // The transaction that puts the staged files (every file and folder below the staging folder,
    // relative paths) into the installation and files what they replace. stagedDigests holds the
    // content digests of staged files taken while they were written; the others are read.
    // originalDigests: digests of the files there taken beforehand (see OriginalDigests); only
    // used for files the index does not know, every other is read.
    TransactionPlan planInstall(const std::vector<std::string>& stagedFiles,
                                const std::vector<std::string>& stagedFolders,
                                const std::map<std::string, std::string>& stagedDigests = {},
                                const std::map<std::string, std::string>& originalDigests = {}) const;

    // The transaction that brings back the originals (linked from the store into place) and removes
    // what we added, for files whose content is still ours.
    TransactionPlan planRestore(RestoreCounts* counts) const;

    static std::string indexText(const std::map<std::string, Entry>& entries,
                                 const std::vector<std::string>& links = {});

private:
    struct Digests
    {
        bool existed = false;
        unsigned mode = 0;     // of the file at the target
        std::string previous;  // of the file at the target, when one exists and the index knows it
        std::string installed; // of the staged file
    };
    std::vector<Digests> digestsOf(const std::vector<std::string>& files,
                                   const std::vector<std::string>& links,
                                   const std::map<std::string, std::string>& stagedDigests,
                                   const std::map<std::string, std::string>& originalDigests) const;
    std::string target(const std::string& path) const { return m_destination + '/' + path; }

    using Entries = std::map<std::string, Entry>;
    // What a restore finds of each entry.
    struct Look
    {
        bool reachable = false; // no link on the way but the recorded ones
        fs::Kind present = fs::Kind::Missing;
        bool ours = false;          // the installed file is still what we installed
        bool stored = false;        // its original is in the store
        bool storedAsFiled = false; // and is still what was filed
    };
    std::vector<Look> lookAt(const std::vector<const Entries::value_type*>& entries) const;

    WorkLayout m_layout;
    std::string m_destination;
    std::map<std::string, Entry> m_entries;
    std::vector<std::string> m_links;
    std::vector<std::string> m_refused;
    std::string m_unreadable;
};

} // namespace tqcn_extract
