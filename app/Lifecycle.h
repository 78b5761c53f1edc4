#pragma once

#include "core/InstallPaths.h"

#include <QStringList>

// The file work of the start and close sequences, kept apart from the window.
namespace Lifecycle {

// True when the folder holds the host's launcher and core library, each as a file
// (a folder of that name does not count).
bool isHostInstallation(const InstallPaths& paths);

// Creates the working folder when no folder of that name exists.
bool prepareWorkingFolder(const InstallPaths& paths, QString* error);

// Deletes each temporary file that exists as a file; returns those that could not be deleted.
QStringList removeTemporaryFiles(const InstallPaths& paths);

QString refusalMessage();
QString workingFolderFailedMessage(const QString& error);
QString temporaryFilesLeftMessage(const QStringList& files, bool atStart);
// Told once after the start-up recovery undid an installation or restore that a kill or a power cut
// interrupted, or finished one that had only its filing left.
QString recoveryRolledBackNotice();
QString recoveryCompletedNotice();
// Asked when closing has waited this long for an installation that has not ended.
QString closeWaitQuestion(int waitedSeconds);

} // namespace Lifecycle
