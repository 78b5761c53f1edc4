#include "platform/RunOnlySettings.h"

#include <QSettings>

RunOnlySettings::RunOnlySettings()
{
    if (!m_folder.isValid())
        return;
    // Qt's dialogs open their settings in the native format, which on Linux and the other Unix
    // systems is a file below the path set here. (On Windows and macOS the native format is the
    // registry or a property list, which no path moves.)
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, m_folder.path());
}
