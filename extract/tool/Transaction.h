#pragma once

#include "extract/tool/FileSystem.h"

#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace tqcn_extract {

// Where a transaction keeps its things inside the working folder (tqcn/), on the same file system
// as the installation so that moving into place is a rename.
struct WorkLayout
{
    std::string workFolder; // without a trailing separator

    std::string staging() const { return workFolder + "/staging"; }
    std::string aside() const { return workFolder + "/aside"; }
    std::string journal() const { return workFolder + "/journal"; }
    std::string newIndex() const { return workFolder + "/backup-index.new"; }
    std::string backupFolder() const { return workFolder + "/backup"; }
    std::string backupFiles() const { return workFolder + "/backup/files"; }
    std::string backupIndex() const { return workFolder + "/backup/index"; }
    std::string lockFile() const { return workFolder + "/lock"; }
    // Bookkeeping that could not be trusted, kept for diagnosis.
    std::string setAside() const { return workFolder + "/set-aside"; }
    // What must go is renamed in here and freed later, off the critical path (see Trash).
    std::string trash() const { return workFolder + "/trash"; }

    // The names the bookkeeping takes in the working folder: nothing else may be named like them
    // (nor like them followed by a dot and more, as their part files are).
    static std::vector<std::string> ownNames()
    {
        return {"staging", "aside", "journal", "backup-index.new", "backup", "lock", "set-aside", "trash"};
    }
};

// Called before every step that changes the disk, with a short name of the step. Returning false
// stops the transaction on the spot, leaving the disk exactly as a kill at that point would.
using StepObserver = std::function<bool(const std::string& step)>;

// A set of file moves into an installation that happens wholly or not at all.
//
// Before the first move a journal listing every move is written and flushed; each staged file
// (tqcn/staging/) then trades places with its target in one call where the system has one, which
// leaves the original at the staged path; elsewhere the target is moved aside (tqcn/aside/) and the
// staged file renamed into place. A failure moves everything back. Once all moves are done,
// "committed" is appended to the journal; only then are the originals filed into the backup store,
// the new store index put in place, and what is left of staging and aside renamed into the trash
// whole. A journal left by a killed process is finished by recover(): without "committed" the
// moves are undone, with it the filing is completed. Every step of both is safe to repeat.
//
// Since a swap leaves a file at both ends, the journal names the staged file of every put by its
// identity (fs::identityOf): the one that holds it is the new file, the other the original.
struct TransactionPlan
{
    enum class Kind
    {
        Put,     // staging/<path> replaces or adds <destination>/<path>
        Remove,  // <destination>/<path> is taken away
        Restore, // <destination>/<path> is set aside and backup/files/<path> linked into its place
    };
    struct Move
    {
        Kind kind = Kind::Put;
        std::string path;     // relative, '/' separated
        bool existed = false; // a file was at the target when planned
        bool keepOld = false; // the file set aside becomes the store's original of path
        std::string identity; // of the staged file of a put (journalled; found by run() when empty)
        std::string digest;   // of the staged file of a put, where known (journalled: a copied
                              // installation has other identities, its files the same content)
        unsigned mode = 0;    // permission bits the file in place must keep (the player's); 0: as staged
    };
    enum class Index
    {
        Keep,    // the store index stays as it is
        Replace, // backup-index.new becomes the index
        Drop,    // the store is removed
    };

    std::vector<std::string> newFolders; // created before the moves, parents first
    std::vector<Move> moves;
    std::vector<std::string> dropFolders; // removed when empty after the moves, deepest first
    Index index = Index::Keep;
    std::string newIndexText;          // for Index::Replace
    std::vector<std::string> dropKept; // store files removed once the new index is in place
    std::vector<std::string> links;    // folders on the way that are the player's links
};

struct TransactionResult
{
    bool committed = false;
    bool abandoned = false;       // stopped by the observer
    bool rolledBack = false;      // a move failed and everything was put back
    bool rollbackComplete = true; // false: something could not be put back, the journal stays
    bool finished = true;         // false: committed, but the filing failed; the journal stays
    std::string failedPath;       // the target whose move failed
    fs::Error error;
};

class Transaction
{
public:
    Transaction(WorkLayout layout, std::string destination, std::ostream& log);

    void setObserver(StepObserver observer) { m_observer = std::move(observer); }
    // Called with the moves done and their number, as the commit goes on.
    void setProgress(std::function<void(std::size_t, std::size_t)> progress)
    {
        m_progress = std::move(progress);
    }
    // The flush of the staged files, when the caller started it early (it overlaps the checks
    // that come before the commit); run() waits for it before the journal is written.
    void setStagingFlush(std::future<void> flush) { m_stagingFlush = std::move(flush); }

    TransactionResult run(const TransactionPlan& plan);

    enum class Recovery
    {
        Nothing,    // no journal: at most leftovers of a staging were removed
        RolledBack, // an interrupted commit was undone: the installation is as before it
        Completed,  // a commit had finished; its filing into the store was completed
        Failed,     // something could not be put back; the journal stays for the next try
        SetAside,   // the journal could not be read or named paths that lead out of the installation:
                    // it was moved to set-aside/ with the files it had set aside, for diagnosis
        Busy,       // another run holds the installation (StagedInstall only)
    };
    // Finishes or undoes whatever a killed transaction left in layout. An interrupted commit is
    // undone rather than completed: the old files are the state the player last saw working, the
    // updater never got to confirm the new one (its core library digest), undoing needs only the
    // set-aside files that are known to be whole, and the dialog offers the install again at once.
    // The journal names paths relative to the installation, which is destination: the folder it is
    // found in now, even when the installation was copied or moved since.
    static Recovery recover(const WorkLayout& layout, const std::string& destination, std::ostream& log,
                            const StepObserver& observer = {});

private:
    bool step(const std::string& name) const;

    WorkLayout m_layout;
    std::string m_destination;
    std::ostream& m_log;
    StepObserver m_observer;
    std::function<void(std::size_t, std::size_t)> m_progress;
    std::future<void> m_stagingFlush;
};

} // namespace tqcn_extract
