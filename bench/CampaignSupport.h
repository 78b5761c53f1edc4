#pragma once

#include "extract/tool/StagedInstall.h"
#include "tests/support/FileTree.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

// What the install campaigns share: a small TerraQuill installation and two packages for it, the
// operations they put under fire, snapshots of an installation to judge the result by, and a child
// process to run one operation in (a crash or a kill there ends only the child).
namespace Campaign {

using Outcome = tqcn_extract::StagedInstall::Outcome;
using Result = tqcn_extract::StagedInstall::Result;

struct Packages
{
    std::string first;  // the localization: replaces game files, adds files, some in new folders
    std::string second; // its next version: some files changed, one left out, one new
};
bool writePackages(const QString& folder, Packages* packages);

// The game as shipped: a launcher and a script with their modes, a read-only file, assets, a save.
bool makeGame(const QString& install);
// TerraQuill updating itself: two files the localization replaces get new content, one of them is
// deleted, and a new file comes.
bool updateGame(const QString& install);

enum class Operation
{
    Install,         // the localization over the game
    Restore,         // 还原原版 after the install
    InstallOver,     // the next version over the first
    UpdateRestore,   // 还原原版 after the game updated itself over the localization
    UpdateReinstall, // the localization again after the game updated itself
};
inline constexpr Operation kOperations[] = {Operation::Install, Operation::Restore, Operation::InstallOver,
                                            Operation::UpdateRestore, Operation::UpdateReinstall};
const char* operationName(Operation operation);

// Lays out the installation as it is before the operation, without faults. *log gets the engine's
// log when a step fails.
bool prepare(Operation operation, const QString& install, const Packages& packages, std::string* log);
Outcome act(Operation operation, tqcn_extract::StagedInstall& installer, const Packages& packages);
// The game's own tree, which 还原原版 must give back whatever the operation did: the game as
// shipped, or as it updated itself.
bool makeOriginal(Operation operation, const QString& install);

std::string workFolder(const QString& install);

struct Snapshot
{
    InstallationTree tree;           // outside tqcn/
    QMap<QString, unsigned> modes;   // permission bits of each file outside tqcn/
    std::optional<QByteArray> index; // tqcn/backup/index
};
Snapshot snapshot(const QString& install);
// The same files and folders with the same content and permission bits (the working folder aside).
bool sameInstallation(const Snapshot& a, const Snapshot& b);
// The first few paths where now differs from expected, for a report line.
QString differences(const Snapshot& now, const Snapshot& expected, int limit = 3);
// The journal, staging and aside, where they are left in the working folder.
QStringList leftovers(const QString& install);

bool copyFolder(const QString& from, const QString& to);
void removeFolder(const QString& folder);

struct ChildEnd
{
    std::string output;    // what work returned
    bool timedOut = false; // killed here after the time limit
    int signal = 0;        // the signal that ended the child; 0 when it exited
    int exitCode = 0;
};
// Runs work in a forked child, which sends what work returns to the parent and ends at once.
ChildEnd runInChild(const std::function<std::string()>& work, int limitSeconds);

} // namespace Campaign
