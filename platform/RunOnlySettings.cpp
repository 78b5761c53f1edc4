#include "platform/RunOnlySettings.h"

#include <QSettings>

namespace {

// The organisation under which Qt's dialogs keep their settings.
const QString qtOrganisation = QStringLiteral("QtProject");

} // namespace

RunOnlySettings::RunOnlySettings()
{
#if defined(_WIN32) || defined(__APPLE__)
    // No path moves the native settings here: remember them, to put them back at the end.
    const QSettings native(QSettings::NativeFormat, QSettings::UserScope, qtOrganisation);
    for (const QString& key : native.allKeys())
        m_nativeBefore.insert(key, native.value(key));
#endif
    if (!m_folder.isValid())
        return;
    // Qt's dialogs open their settings in the native format, which on Linux and the other Unix
    // systems is a file below the path set here.
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, m_folder.path());
}

RunOnlySettings::~RunOnlySettings()
{
#if defined(_WIN32) || defined(__APPLE__)
    QSettings native(QSettings::NativeFormat, QSettings::UserScope, qtOrganisation);
    native.clear();
    for (auto it = m_nativeBefore.cbegin(); it != m_nativeBefore.cend(); ++it)
        native.setValue(it.key(), it.value());
#endif
}
