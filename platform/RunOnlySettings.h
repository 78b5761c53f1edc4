#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

// Qt's own dialogs remember things between runs: a file dialog writes its history, last folder
// and view to the user's "QtProject" settings when it closes, whatever its options, and nothing
// turns that off. A program that keeps nothing between runs creates one of these first and keeps
// it until its windows are gone (create it after the application object).
//
// Where settings are files (Linux and the other Unix systems), every user-scope setting of the
// process goes to a folder of this run's own that is removed with the object. Where they are not
// (the Windows registry, a macOS property list), the "QtProject" settings are put back, when the
// object goes, as they were when it was made. When no temporary folder can be made (isValid()
// false), the settings stay where Qt puts them.
class RunOnlySettings
{
public:
    RunOnlySettings();
    ~RunOnlySettings();
    RunOnlySettings(const RunOnlySettings&) = delete;
    RunOnlySettings& operator=(const RunOnlySettings&) = delete;

    // The folder the file settings go to for this run.
    QString folder() const { return m_folder.path(); }
    bool isValid() const { return m_folder.isValid(); }

private:
    QTemporaryDir m_folder;
    QVariantMap m_nativeBefore; // registry or property-list systems only
};
