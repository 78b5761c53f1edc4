#pragma once

#include "extract/tool/BackupStore.h"
#include "extract/tool/ExtractionLimits.h"
#include "extract/tool/Transaction.h"

#include <functional>
#include <future>
#include <ostream>
#include <string>

namespace tqcn_extract {

// A whole package installed over an installation wholly or not at all, and the way back to the
// originals. The package is first extracted whole into tqcn/staging/ (every member checked); only
// then does a Transaction move the files into place, filing what they replace in the BackupStore.
//
// The log receives one line per step, in Chinese, and ends every run with a result line that the
// updater reads: "tqcn-extract-result: <installed|damaged|in-use|disk-full|busy|failed>".
//
// One run at a time per installation: install(), restore() and recover() first take the lock on the
// working folder (tqcn/lock) and hold it to their end, from before the journal is looked at until the
// clean-up is done. A second run, in this process or another, finds it taken and changes nothing.
class StagedInstall
{
public:
    enum class Result
    {
        Installed,
        Damaged,  // the package could not be extracted whole: damaged, truncated or refused members
        InUse,    // a file could not be replaced: held by a program or no permission
        DiskFull, // no space left
        Failed,   // anything else
        Busy,     // another run holds the installation: nothing was changed
        // The run stopped half-way and left its journal: the recovery finishes the work when the
        // commit mark was written (the new files are in place, the originals not yet all filed) or
        // undoes it otherwise. Until then the installation may be mixed.
        Unfinished,
        // The backup index cannot be read wholly: it was set aside with its store, nothing else changed.
        BackupUnreadable,
        Abandoned // stopped by the step observer (crash tests)
    };
    struct Outcome
    {
        Result result = Result::Failed;
        std::string failedPath;
        std::size_t files = 0;
        BackupStore::RestoreCounts counts; // for restore()
    };

    StagedInstall(std::string destination, std::string workFolder, std::ostream& log,
                  ExtractionLimits limits = {});

    void setObserver(StepObserver observer) { m_observer = std::move(observer); }
    // Called as the work goes on: ("staging", files extracted, 0) and ("commit", moves done, moves).
    using Progress = std::function<void(const std::string& phase, std::size_t done, std::size_t total)>;
    void setProgress(Progress progress) { m_progress = std::move(progress); }

    // Takes the installation's lock unless held already, and keeps it until this object is gone
    // (over several runs); false when another run holds it (or it cannot be made), as the log says.
    bool lock();

    Outcome install(const std::string& archive);

    // What restore() would do now; all zero when there is no store.
    BackupStore::RestoreCounts restoreCounts() const;
    Outcome restore();

    Transaction::Recovery recover();

    static const char* resultName(Result result);
    static constexpr const char* resultPrefix = "tqcn-extract-result: ";
    static constexpr const char* progressPrefix = "tqcn-extract-progress: ";
    // restore() reports its counts ("<put back> <removed> <left alone>") and each original it could
    // not put back on lines of their own.
    static constexpr const char* restoredPrefix = "tqcn-extract-restore: ";
    static constexpr const char* keptPrefix = "tqcn-extract-kept: ";
    static constexpr const char* changedPrefix = "tqcn-extract-changed: ";

    // Whether a member would land on the updater's own things: its working folder (in any case) or
    // its program file. Such a package is refused whole.
    bool reservedMember(const std::string& path) const;

private:
    Outcome finish(Outcome outcome);
    // Sets an unreadable backup store aside; false when there is none (the store loaded).
    bool setAsideUnreadableStore(BackupStore& store);
    Outcome commit(const TransactionPlan& plan, Outcome outcome, std::future<void> stagingFlush = {});

    WorkLayout m_layout;
    std::string m_destination;
    std::ostream& m_log;
    ExtractionLimits m_limits;
    StepObserver m_observer;
    Progress m_progress;
    fs::ExclusiveLock m_lock;
    bool m_lockBusy = false;
};

} // namespace tqcn_extract
