#pragma once

#include <QString>
#include <QTemporaryDir>

// Qt's own dialogs remember things between runs: a file dialog writes its history, last folder
// and view to the user's "QtProject" settings when it closes, whatever its options, and nothing
// turns that off. A program that keeps nothing between runs creates one of these first: while it
// lives, every user-scope setting of the process goes to a folder of its own that is removed with
// it. Create it after the application object and keep it until the windows are gone. When no
// temporary folder can be made (isValid() false), the settings stay where Qt puts them. This works
// where the settings are files (Linux and the other Unix systems), not for the Windows registry.
class RunOnlySettings
{
public:
    RunOnlySettings();
    RunOnlySettings(const RunOnlySettings&) = delete;
    RunOnlySettings& operator=(const RunOnlySettings&) = delete;

    // The folder the settings go to for this run.
    QString folder() const { return m_folder.path(); }
    bool isValid() const { return m_folder.isValid(); }

private:
    QTemporaryDir m_folder;
};
