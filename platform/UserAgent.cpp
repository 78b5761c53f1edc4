/*
 * Builds the user agent text from the executable's name, without path or last suffix, plus any
 * registered version.
 */
#include "platform/UserAgent.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace UserAgent {

QString text()
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? program : program + u'/' + version;
}

} // namespace UserAgent
