#pragma once

#include "core/InstallPaths.h"
#include "core/UpdaterRecords.h"
#include "extract/ExtractorLauncher.h"

#include <QUrl>

#include <functional>

class QObject;

// What the update dialog needs from the window that owns the updater's state: read access to the
// shared records and the install folder, the update server, the carried extractor, and the host
// version probe to run again once the installation has changed the host's files.
class UpdateHost
{
public:
    virtual const UpdaterRecords& records() const = 0;
    virtual InstallPaths paths() const = 0;
    virtual QUrl serverBase() const = 0;

    // Starts the carried extractor on a whole archive. The process belongs to the host, so an
    // installation goes on when the dialog that started it is closed.
    virtual ExtractorLauncher::Launch startExtractor(const QString& source, const QString& target) = 0;
    // Starts the carried extractor putting the originals back; the process belongs to the host too.
    virtual ExtractorLauncher::Launch startRestore() = 0;

    // The host's files may have changed: the version found before is forgotten and read anew.
    virtual void restartHostProbe() = 0;
    // Calls then (on context's thread, unless context is gone) once the probe has read the host
    // version since the host's files last changed, or found it cannot be read; at once when it has.
    virtual void afterHostProbe(QObject* context, std::function<void()> then) = 0;

    // Why nothing may be installed or restored now (another updater uses the installation, or a
    // recovery runs), for the player; empty when the dialog may go ahead.
    virtual QString writeRefusal() const { return {}; }

protected:
    ~UpdateHost() = default;
};
