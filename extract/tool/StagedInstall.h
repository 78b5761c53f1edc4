#pragma once

#include "extract/tool/BackupStore.h"
#include "extract/tool/ExtractionLimits.h"
#include "extract/tool/Transaction.h"

#include <future>
#include <ostream>
#include <string>

namespace tqcn_extract {

// A whole package installed over an installation wholly or not at all, and the way back to the
// originals. The package is first extracted whole into tqcn/staging/ (every member checked); only
// then does a Transaction move the files into place, filing what they replace in the BackupStore.
//
// The log receives one line per step, in Chinese, and ends every run with a result line that the
// updater reads: "tqcn-extract-result: <installed|damaged|in-use|disk-full|failed>".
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

    Outcome install(const std::string& archive);

    // What restore() would do now; all zero when there is no store.
    BackupStore::RestoreCounts restoreCounts() const;
    Outcome restore();

    Transaction::Recovery recover();

    static const char* resultName(Result result);
    static constexpr const char* resultPrefix = "tqcn-extract-result: ";

private:
    Outcome finish(Outcome outcome);
    Outcome commit(const TransactionPlan& plan, Outcome outcome, std::future<void> stagingFlush = {});

    WorkLayout m_layout;
    std::string m_destination;
    std::ostream& m_log;
    ExtractionLimits m_limits;
    StepObserver m_observer;
};

} // namespace tqcn_extract
