#pragma once

#include "bench/CampaignSupport.h"

#include <string>
#include <vector>

// The fault campaign over one operation on one path: a run without faults that gives the trees and
// counts the calls and steps, and the judging of one point, where a forked child runs the operation
// with one call failed (or every call from it on) or is killed at one step.
namespace Campaign {

enum class Mode
{
    Kill,
    DiskFullOnce,
    DiskFullOnwards,
    InUseOnce,
    InUseOnwards,
};
constexpr Mode kModes[] = {Mode::Kill, Mode::DiskFullOnce, Mode::DiskFullOnwards, Mode::InUseOnce,
                           Mode::InUseOnwards};

const char* modeName(Mode mode);
const char* pathName(bool windowsLike);

// One operation on one path: the states before and after it and what 还原原版 makes of each, all
// without faults, and the calls and steps of the run.
struct Reference
{
    Operation operation = Operation::Install;
    bool windowsLike = false;
    QString start; // the installation before the operation, copied for each point
    Snapshot before, after, restoredBefore, restoredAfter;
    std::vector<std::string> steps;
    std::vector<std::string> calls;
};

// Runs the reference; false when it cannot be run at all. *problems counts what is wrong with the
// fault-free operation itself, each said on a line that starts with REFERENCE. With verbose, every
// call and step is listed.
bool makeReference(const QString& dir, const Packages& packages, bool verbose, Reference* reference,
                   int* problems);

struct Judging
{
    int limitSeconds = 60; // a run that takes longer is killed and counted as hung
    int lines = -1;        // failing points shown per row; -1: all
    bool log = false;      // the engine's log under each failing point
    bool verbose = false;  // a line for every point that passes too
};

struct Row
{
    int points = 0;
    int hit = 0; // processes killed, or runs in which the call was failed
    int wrongReports = 0;
    int mixed = 0;
    int originalsLost = 0;
    int crashed = 0;
    int failing = 0; // points with any problem
    int shown = 0;
};

// Runs the operation at one point in a child, then recovers and restores, and judges each.
void judgePoint(const Reference& reference, Mode mode, int point, const QString& dir,
                const Packages& packages, const Judging& judging, Row* row);

} // namespace Campaign
