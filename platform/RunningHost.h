#pragma once

#include <QString>

// Whether another program runs from a folder, so that its files cannot be replaced safely now.
namespace RunningHost {

// Linux: a process other than this one, its descendants and its ancestors, whose executable or one of whose
// open files lies in folder (read from /proc); a working folder there does not count. Windows: lockTestFile,
// a file the program keeps open while it runs, cannot be opened for exclusive access. Elsewhere: never. *who,
// when given, receives a short description of what was found (for the log).
bool isRunningFrom(const QString& folder, const QString& lockTestFile, QString* who = nullptr);

} // namespace RunningHost
