#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

class InstallPaths;

// The updater's side of the all-or-nothing installation that the carried extractor performs: what
// its report means for the player, and the steps that run here in the updater itself (finishing
// an interrupted installation, putting the originals back). Every step is logged to the updater
// log; the messages are for players.
namespace SafeInstall {

enum class Failure
{
    None,
    Damaged,  // the package could not be extracted whole
    InUse,    // a file could not be replaced: in use, or no permission
    DiskFull, // no space left
    Busy,     // another updater holds the installation: nothing was changed
    // The extractor stopped half-way and left its journal: the recovery must run before anything
    // can be said of the game's files.
    Unfinished,
    BackupUnreadable, // the backup index could not be read wholly: set aside, nothing else changed
    Undone,           // after a failure half-way the recovery put everything back as before
    Unsettled,        // the recovery could not finish either: the game may be mixed until it does
    Other,
};

// The extractor's standard error ends with "tqcn-extract-result: <word>"; Other without one.
Failure failureFromReport(const QString& report);

// A failed installation: what happened and what to do (the details are in the log).
QString failureMessage(Failure failure);

struct RestoreCounts
{
    int putBack = 0;
    int removed = 0;
    int leftAlone = 0;   // changed by TerraQuill since: not touched
    QStringList kept;    // their originals cannot be put back: the installed files stay, the store keeps them
    QStringList changed; // their stored originals changed since they were filed: not put back, kept
};

// Whether the backup store holds anything to restore.
bool hasBackup(const InstallPaths& paths);
RestoreCounts restoreCounts(const InstallPaths& paths);

struct RestoreResult
{
    bool restored = false;
    Failure failure = Failure::None;
    RestoreCounts counts;
};
// The outcome of a restore the carried extractor ran ("restore <folder>"), from its standard error;
// logged.
RestoreResult restoreResultFromReport(const InstallPaths& paths, const QString& report);

QString restoreQuestion(const RestoreCounts& counts);
QString restoredNotice(const RestoreCounts& counts);
QString restoreFailedMessage(Failure failure);

enum class Recovery
{
    Nothing,
    RolledBack,
    Completed,
    Failed,
    SetAside, // the journal could not be used: kept for diagnosis, the game may be mixed
    Busy,     // another updater holds the installation
};
// Whether a killed installation or restore left its journal: then the install folder may lack
// files that were set aside, and must be settled before it is judged.
bool interrupted(const InstallPaths& paths);
// Settles what a killed installation or restore left behind: undone unless it had been committed.
Recovery recover(const InstallPaths& paths);
// recover() on a worker thread, for an extractor that ended half-way; done is called on context's
// thread, unless context is gone by then.
void recoverInBackground(const InstallPaths& paths, QObject* context, std::function<void(Recovery)> done);
// What a failure becomes once the recovery after an unfinished run has ended (None: completed).
Failure afterRecovery(Recovery recovery);
QString recoveryFailedMessage();
QString setAsideMessage();

// Told by an updater that finds another one using the same installation.
QString otherUpdaterMessage();

// The question asked while TerraQuill runs from the install folder, before an installation or a
// restore.
QString runningQuestion(bool restoring = false);

} // namespace SafeInstall
