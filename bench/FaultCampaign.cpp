/*
 * Finds out what the install engine leaves behind when one call or step of an operation goes
 * wrong. A fault-free run comes first: makeReference records its calls, its steps and snapshots of
 * the folder, which supply both the point numbers and the trees to compare with. For one such
 * number, judgePoint copies the start folder, runs the operation on the copy in a child process
 * and gets its outcome back as text. It then judges the report, the recovery and the restore in
 * that order, since the last two each change the folder that the next check looks at. The fault
 * itself is made by a seam callback that shares a Calls record with the code that set it up.
 */
#include "bench/FaultCampaign.h"

#include "extract/tool/FaultSeam.h"
#include "extract/tool/Trash.h"

#include <QStringList>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace Campaign {

namespace {

namespace fs = tqcn_extract::fs;

// What the seam saw of one run, and the fault it makes: call failAt fails, and with onwards every
// later one too.
struct Calls
{
    // Held by the seam's callback and by the reference's step observer, which both append to
    // events. The fields are read without it once the seam's scope has ended.
    std::mutex mutex;
    int count = 0;
    // Counted from 1, so 0 matches no call and means a run without faults.
    int failAt = 0;
    bool onwards = false;
    fs::ErrorKind kind = fs::ErrorKind::None;
    // Still 0 at the end when the run finished before it got to call failAt; judgePoint then
    // counts no hit.
    int failed = 0;
    std::string firstFailed; // "<call> <path>"
    std::vector<std::string> seen;
    std::vector<std::string> events; // calls and steps in their order, for the listing
    bool swapsOrLinks = false;
};

// With null calls the seam only chooses the platform's way and the retry behaviour: nothing is
// counted and nothing fails. Otherwise the callback shares ownership of the record, so it stays
// valid as long as the seam holds the callback.
fs::Seam seamFor(const std::shared_ptr<Calls>& calls, bool windowsLike, bool retryAtOnce)
{
    fs::Seam seam;
    seam.windowsLike = windowsLike;
    seam.retryAtOnce = retryAtOnce;
    if (!calls)
        return seam;
    seam.before = [calls](fs::Call call, const std::string& path) -> fs::Error {
        const std::lock_guard lock(calls->mutex);
        // Number and list entry are taken under one lock, so call N is seen[N - 1] even if calls
        // come from several threads.
        const int number = ++calls->count;
        const std::string what = std::string(fs::callName(call)) + ' ' + path;
        calls->seen.push_back(what);
        calls->events.push_back("  call " + std::to_string(number) + ": " + what);
        calls->swapsOrLinks = calls->swapsOrLinks || call == fs::Call::Exchange || call == fs::Call::Link;
        // With failAt 3, calls 1 and 2 go through and call 3 fails; call 4 goes through again
        // unless onwards is set.
        if (calls->failAt == 0 || number < calls->failAt || (number > calls->failAt && !calls->onwards))
            return {};
        // With onwards many calls may fail, but the first is the one that names the point in the
        // printed line.
        if (calls->failed++ == 0)
            calls->firstFailed = what;
        if (calls->kind == fs::ErrorKind::DiskFull)
            return {fs::ErrorKind::DiskFull, path + ": No space left on device"};
        return {fs::ErrorKind::InUse, path + ": Permission denied"};
    };
    return seam;
}

// Cuts the folder and its slash out wherever they occur, so "rename /d/run/a" becomes "rename a"
// for the folder /d/run. The search goes on from the same position because erasing moves the rest
// of the text there. The folder's own path without a slash after it stays.
std::string relative(std::string text, const QString& folder)
{
    const std::string prefix = folder.toStdString() + '/';
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
        text.erase(at, prefix.size());
    return text;
}

// Runs without faults and drops the log. The callers here ignore the outcome too and judge by a
// snapshot of the folder. The scope is declared before the installer, so it also covers the
// installer's destruction.
Outcome restoreIn(const QString& install, bool windowsLike)
{
    const fs::SeamScope scope(seamFor(nullptr, windowsLike, false));
    std::ostringstream log;
    tqcn_extract::StagedInstall installer(install.toStdString(), workFolder(install), log);
    return installer.restore();
}

const char* recoveryName(tqcn_extract::Transaction::Recovery recovery)
{
    using Recovery = tqcn_extract::Transaction::Recovery;
    switch (recovery) {
    case Recovery::Nothing:
        return "nothing";
    case Recovery::RolledBack:
        return "rolled back";
    case Recovery::Completed:
        return "completed";
    case Recovery::Failed:
        return "failed";
    case Recovery::SetAside:
        return "set aside";
    case Recovery::Busy:
        break;
    }
    return "busy";
}

// A new StagedInstall object does the recovery, in the parent process, so it has to work from what
// the child left on disk. It goes the same platform way as the run it follows.
tqcn_extract::Transaction::Recovery recoverIn(const QString& install, bool windowsLike)
{
    const fs::SeamScope scope(seamFor(nullptr, windowsLike, false));
    std::ostringstream log;
    return tqcn_extract::StagedInstall(install.toStdString(), workFolder(install), log).recover();
}

// The way back from the name in the child's message. No match gives nullopt, which judgePoint
// reports as a crash with "no report". The bound of 32 has to stay above the highest Result value.
std::optional<Result> resultNamed(const std::string& name)
{
    // The first value of that name: names of values the engine does not know are "failed".
    for (int value = 0; value < 32; ++value) {
        const auto result = static_cast<Result>(value);
        if (name == tqcn_extract::StagedInstall::resultName(result))
            return result;
    }
    return std::nullopt;
}

// The child's message: "<result>\t<calls failed>\t<first call failed>\n" and the engine's log.
std::string runPoint(const Reference& reference, Mode mode, int point, const QString& run,
                     const Packages& packages)
{
    // In Kill mode this record is not given to the seam, so failed stays 0 and firstFailed empty;
    // the message still has its three fields.
    const auto calls = std::make_shared<Calls>();
    if (mode != Mode::Kill) {
        calls->failAt = point;
        calls->onwards = mode == Mode::DiskFullOnwards || mode == Mode::InUseOnwards;
        calls->kind = mode == Mode::DiskFullOnce || mode == Mode::DiskFullOnwards ? fs::ErrorKind::DiskFull
                                                                                  : fs::ErrorKind::InUse;
    }
    std::ostringstream log;
    Outcome outcome;
    {
        // The block ends before the message is built, so whatever the installer logs or calls
        // while it is destroyed still counts. Retries at once are on for the failing calls, as in
        // the reference run, so that the call numbers agree.
        const fs::SeamScope scope(
            seamFor(mode == Mode::Kill ? nullptr : calls, reference.windowsLike, mode != Mode::Kill));
        tqcn_extract::StagedInstall installer(run.toStdString(), workFolder(run), log);
        int step = 0;
        if (mode == Mode::Kill) {
            installer.setObserver([&step, point](const std::string&) {
                // SIGKILL cannot be caught, so no destructor or clean-up of the engine runs, as in
                // a sudden end of the process. Steps count from 1, as the reference numbers them:
                // point 3 is steps[2].
                if (++step == point)
                    ::kill(::getpid(), SIGKILL);
                return true;
            });
        }
        outcome = act(reference.operation, installer, packages);
    }
    // The header must stay on the first line with exactly two tabs, because judgePoint splits at
    // the first newline and wants three fields. Without a failed call it reads like "<result>",
    // "0" and an empty field.
    return std::string(tqcn_extract::StagedInstall::resultName(outcome.result)) + '\t' +
           std::to_string(calls->failed) + '\t' + relative(calls->firstFailed, run) + '\n' +
           relative(log.str(), run);
}

} // namespace

// These names are also what the --mode option is compared with, so a change here changes the
// command line.
const char* modeName(Mode mode)
{
    switch (mode) {
    case Mode::Kill:
        return "kill";
    case Mode::DiskFullOnce:
        return "disk-full-once";
    case Mode::DiskFullOnwards:
        return "disk-full-onwards";
    case Mode::InUseOnce:
        return "in-use-once";
    case Mode::InUseOnwards:
        break;
    }
    return "in-use-onwards";
}

const char* pathName(bool windowsLike)
{
    return windowsLike ? "windows" : "linux";
}

// The caller sets operation and windowsLike first. False means that there is no usable reference,
// and the caller counts that as a problem itself. Mismatches found in a finished reference are
// added to *problems, and the function still returns true, so the points are judged all the same.
bool makeReference(const QString& dir, const Packages& packages, bool verbose, Reference* reference,
                   int* problems)
{
    const char* operation = operationName(reference->operation);
    const char* path = pathName(reference->windowsLike);
    const QString tag = QStringLiteral("%1-%2").arg(QLatin1String(operation), QLatin1String(path));
    reference->start = dir + QStringLiteral("/start-") + tag;
    std::string log;
    {
        const fs::SeamScope scope(seamFor(nullptr, reference->windowsLike, false));
        if (!prepare(reference->operation, reference->start, packages, &log)) {
            std::printf("REFERENCE %s %s: the installation before the operation could not be made:\n%s",
                        operation, path, log.c_str());
            return false;
        }
    }
    // Done before the snapshot and the first copy, so that the preparation's trash is in neither.
    tqcn_extract::emptyTrash(workFolder(reference->start));
    reference->before = snapshot(reference->start);

    const QString run = dir + QStringLiteral("/reference-") + tag;
    if (!copyFolder(reference->start, run))
        return false;
    const auto calls = std::make_shared<Calls>();
    {
        // The same settings as in the runs with failing calls: call N counted here is meant to be
        // call N there.
        const fs::SeamScope scope(seamFor(calls, reference->windowsLike, true));
        std::ostringstream out;
        tqcn_extract::StagedInstall installer(run.toStdString(), workFolder(run), out);
        // The order in which steps and calls are added to events matters: the staging check below
        // looks for calls between two steps.
        installer.setObserver([reference, &calls](const std::string& step) {
            reference->steps.push_back(step);
            const std::lock_guard lock(calls->mutex);
            calls->events.push_back("step " + std::to_string(reference->steps.size()) + ": " + step);
            return true;
        });
        if (act(reference->operation, installer, packages).result != Result::Installed) {
            std::printf("REFERENCE %s %s: the operation fails without faults:\n%s", operation, path,
                        out.str().c_str());
            return false;
        }
    }
    for (const std::string& call : calls->seen)
        reference->calls.push_back(relative(call, run));
    // The snapshot has to come before the restore, which changes this same folder.
    reference->after = snapshot(run);
    restoreIn(run, reference->windowsLike);
    reference->restoredAfter = snapshot(run);
    removeFolder(run);
    // The first copy has been through the operation, so restoring from the state before it needs a
    // fresh one.
    if (!copyFolder(reference->start, run))
        return false;
    restoreIn(run, reference->windowsLike);
    reference->restoredBefore = snapshot(run);
    removeFolder(run);

    // What the game's own tree is does not depend on the engine: it is made by hand.
    const QString originalFolder = dir + QStringLiteral("/original-") + tag;
    if (!makeOriginal(reference->operation, originalFolder))
        return false;
    const Snapshot original = snapshot(originalFolder);
    removeFolder(originalFolder);
    // judgePoint compares restores only with restoredBefore and restoredAfter, which the engine
    // made itself. An engine that restored the same wrong tree each time would pass there; this
    // comparison with the handmade tree catches it.
    const auto judge = [&](const Snapshot& restored, const char* from) {
        if (sameInstallation(restored, original))
            return;
        ++*problems;
        std::printf("REFERENCE %s %s: 还原原版 %s does not give the game's own tree: %s\n", operation, path,
                    from, qPrintable(differences(restored, original, 6)));
    };
    // The player's permission bits stay on every file that is there before and after.
    for (auto it = reference->before.modes.begin(); it != reference->before.modes.end(); ++it) {
        // A file that the operation removed has no mode to compare, so it is skipped.
        const auto after = reference->after.modes.find(it.key());
        if (after == reference->after.modes.end() || *after == *it)
            continue;
        ++*problems;
        std::printf("REFERENCE %s %s: the operation changed the mode of %s from %o to %o\n", operation, path,
                    qPrintable(it.key()), *it, *after);
    }
    judge(reference->restoredBefore, "before the operation");
    judge(reference->restoredAfter, "after the operation");
    // With no calls the fault modes would have no points, and their rows would show no failures
    // without having tested anything.
    if (reference->calls.empty()) {
        ++*problems;
        std::printf("REFERENCE %s %s: no call went through the fault seam; there is nothing to fail\n",
                    operation, path);
    }
    // The package is written into staging between these two steps: a write that fails there must
    // be tried too.
    const auto stagingStep =
        std::find_if(calls->events.begin(), calls->events.end(),
                     [](const std::string& event) { return event.ends_with(": staging"); });
    // "step 2: staging" followed directly by "step 3: plan" gives a distance of 1, so no call was
    // seen between them; one call makes it 2. If either step is absent, planStep is the end and
    // the check is passed over.
    const auto planStep = std::find_if(stagingStep, calls->events.end(),
                                       [](const std::string& event) { return event.ends_with(": plan"); });
    if (planStep != calls->events.end() && planStep - stagingStep == 1) {
        ++*problems;
        std::printf("REFERENCE %s %s: no call went through the seam while the package was staged\n",
                    operation, path);
    }
    if (reference->windowsLike && calls->swapsOrLinks) {
        ++*problems;
        std::printf("REFERENCE %s %s: the Windows way asked for a swap or a hard link\n", operation, path);
    }
    std::printf("%s %s: %zu calls through the seam, %zu steps\n", operation, path, reference->calls.size(),
                reference->steps.size());
    for (std::size_t i = 0; verbose && i < calls->events.size(); ++i)
        std::printf("  %s\n", relative(calls->events[i], run).c_str());
    return true;
}

// The point must lie between 1 and the number of reference steps or calls, since Kill mode uses it
// as an index. The result goes into *row, which adds up over the points of one mode.
void judgePoint(const Reference& reference, Mode mode, int point, const QString& dir,
                const Packages& packages, const Judging& judging, Row* row)
{
    const QString run = dir + QStringLiteral("/run");
    // A copy that broke off at an earlier point may have left part of the folder here.
    removeFolder(run);
    if (!copyFolder(reference.start, run)) {
        std::printf("cannot copy %s\n", qPrintable(reference.start));
        ++row->crashed;
        ++row->failing;
        return;
    }
    // Raised only after the copy succeeded, so a failed copy counts as failing but not as a point.
    ++row->points;
    // The child takes the kill, crash or hang; the parent survives to look at the folder.
    const ChildEnd end =
        runInChild([&] { return runPoint(reference, mode, point, run, packages); }, judging.limitSeconds);
    QStringList checks;
    bool wrongReport = false, mixed = false, lost = false, crashed = false;
    // For a failing call this text is replaced below by the call's name once the child reports a
    // hit. It stays when the run made fewer calls than the point number.
    std::string where = mode == Mode::Kill ? "step \"" + reference.steps[std::size_t(point) - 1] + '"'
                                           : "call " + std::to_string(point) + " not reached";
    const std::size_t lineEnd = end.output.find('\n');
    // Without a newline, find gives npos: the header is then the whole output and the log is
    // empty.
    const std::string header = end.output.substr(0, lineEnd);
    const std::string engineLog =
        lineEnd == std::string::npos ? std::string() : end.output.substr(lineEnd + 1);
    std::optional<Result> result;
    // Tested before the signal, so that a hang in Kill mode is not taken for the planned kill,
    // whatever signal ended the child.
    if (end.timedOut) {
        crashed = true;
        checks << QStringLiteral("hung: no end after %1 s").arg(judging.limitSeconds);
    } else if (mode == Mode::Kill && end.signal == SIGKILL) {
        // A killed child reports nothing, so result stays empty and check a is skipped; recovery
        // and restore are still judged. If the step was never reached, the child ends normally and
        // its report is judged like that of another run.
        ++row->hit;
    } else if (end.signal != 0 || end.exitCode != 0) {
        crashed = true;
        checks << QStringLiteral("crashed: signal %1, exit %2").arg(end.signal).arg(end.exitCode);
    } else {
        const QStringList fields = QString::fromStdString(header).split(u'\t');
        result = fields.size() == 3 ? resultNamed(fields[0].toStdString()) : std::nullopt;
        if (!result) {
            crashed = true;
            checks << QStringLiteral("no report");
        } else if (mode != Mode::Kill && fields[1].toInt() > 0) {
            ++row->hit;
            where = fields[2].toStdString();
        }
    }

    // a. What the run reported must be true of the installation it left.
    if (result) {
        // Taken before the recovery, which may change the very state the report speaks of.
        const Snapshot now = snapshot(run);
        const bool journal = leftovers(run).contains(QStringLiteral("journal"));
        const auto check = [&](bool bad, const QString& name) {
            if (bad)
                checks << name;
            wrongReport = wrongReport || bad;
        };
        // Added for passing runs too, so a text in checks does not mean failure; only the four
        // flags do.
        checks << QStringLiteral("result %1")
                      .arg(QLatin1String(tqcn_extract::StagedInstall::resultName(*result)));
        if (*result == Result::Installed) {
            check(!sameInstallation(now, reference.after),
                  QStringLiteral("installed-but-tree-differs (%1)").arg(differences(now, reference.after)));
            check(journal, QStringLiteral("installed-but-journal-left"));
            check(now.index != reference.after.index, QStringLiteral("installed-but-index-differs"));
        } else if (*result == Result::Unfinished) {
            // The tree may be half changed here, so it is not compared; what counts is that the
            // journal is still there for the recovery.
            check(!journal, QStringLiteral("unfinished-without-journal"));
        } else if (*result == Result::Abandoned) {
            checks << QStringLiteral("abandoned-without-a-stop"); // nothing here stops a run
            wrongReport = true;
        } else {
            // Every other report says that nothing was changed.
            check(!sameInstallation(now, reference.before),
                  QStringLiteral("failed-but-tree-changed (%1)").arg(differences(now, reference.before)));
            check(journal, QStringLiteral("failed-but-journal-left"));
            check(now.index != reference.before.index, QStringLiteral("failed-but-index-changed"));
        }
    }

    // b. The recovery at the next start leaves exactly the tree before or the tree after.
    const tqcn_extract::Transaction::Recovery recovery = recoverIn(run, reference.windowsLike);
    const Snapshot recovered = snapshot(run);
    const bool asBefore = sameInstallation(recovered, reference.before);
    const bool asAfter = sameInstallation(recovered, reference.after);
    const QStringList left = leftovers(run);
    // Leftovers count as mixed even when the tree itself came out right.
    if (!left.isEmpty()) {
        mixed = true;
        checks << QStringLiteral("recovery-left-%1 (recovery %2)")
                      .arg(left.join(u'+'), QLatin1String(recoveryName(recovery)));
    }
    if (!asBefore && !asAfter) {
        mixed = true;
        checks << QStringLiteral("mixed-after-recovery (recovery %1; against before: %2; against after: %3)")
                      .arg(QLatin1String(recoveryName(recovery)), differences(recovered, reference.before),
                           differences(recovered, reference.after));
    } else if (recovered.index != (asAfter ? reference.after.index : reference.before.index)) {
        mixed = true;
        checks << QStringLiteral("recovered-index-differs (tree as %1)").arg(asAfter ? u"after" : u"before");
    }

    // c. 还原原版 then gives back what it gives back after a run without faults.
    restoreIn(run, reference.windowsLike);
    const Snapshot restored = snapshot(run);
    const bool fromBefore = sameInstallation(restored, reference.restoredBefore);
    const bool fromAfter = sameInstallation(restored, reference.restoredAfter);
    // A tree recovered to the state before must restore to restoredBefore, and one recovered to
    // the state after to restoredAfter. A mixed tree belongs to neither, so either result will do:
    // its originals are lost only if both comparisons fail.
    if (asBefore ? !fromBefore : asAfter ? !fromAfter : !fromBefore && !fromAfter) {
        lost = true;
        checks << QStringLiteral("originals-lost (%1)")
                      .arg(differences(restored,
                                       asBefore ? reference.restoredBefore : reference.restoredAfter));
    }
    removeFolder(run);

    // One point can add to several columns but only once to failing, so the columns may add up to
    // more than the failing points.
    row->wrongReports += wrongReport ? 1 : 0;
    row->mixed += mixed ? 1 : 0;
    row->originalsLost += lost ? 1 : 0;
    row->crashed += crashed ? 1 : 0;
    const bool failing = wrongReport || mixed || lost || crashed;
    // A point that passes is as before or as after, since a tree that is neither sets mixed; so
    // the last word of the line is right without a third case.
    if (!failing && judging.verbose)
        std::printf("ok %s %s %s N=%d %s: %s; recovery %s, %s\n", operationName(reference.operation),
                    pathName(reference.windowsLike), modeName(mode), point, where.c_str(),
                    qPrintable(checks.join(QStringLiteral("; "))), recoveryName(recovery),
                    asBefore ? "as before" : "as after");
    if (!failing)
        return;
    ++row->failing;
    // failing is raised before this limit, so the caller can print how many points were left out.
    // With 0 lines none is shown; a negative value means no limit.
    if (judging.lines >= 0 && row->shown >= judging.lines)
        return;
    ++row->shown;
    std::printf("FAIL %s %s %s N=%d %s: %s\n", operationName(reference.operation),
                pathName(reference.windowsLike), modeName(mode), point, where.c_str(),
                qPrintable(checks.join(QStringLiteral("; "))));
    // Empty for a child killed at its step, because the log travels in the message that it never
    // got to send.
    if (judging.log)
        std::printf("  engine log:\n%s", engineLog.c_str());
}

} // namespace Campaign
