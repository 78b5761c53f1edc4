#pragma once

#include "manifest/Manifest.h"

#include <QString>

// What the updater learns while it runs and every window reads: the manifest from the update
// server and the host version found by the probe. There is one instance, owned by the main window
// that writes it; the other windows are handed a const reference to it, never a copy.
struct UpdaterRecords
{
    ManifestRecord manifest;
    // Whether this run's manifest has been read: until then the manifest's values are empty.
    bool manifestRead = false;
    // Whether the manifest fetch has kept failing long enough to tell the player (see ServerWaiting).
    bool serverUnreachable = false;
    // Whether, meanwhile, the server answers with an error (a 404 or a 500) rather than not at all.
    bool serverError = false;
    QString get_version;
    QString get_build;
    // Whether the probe has yet to read the host version since the host's files last changed (an
    // installation or restore ended): get_version and get_build are empty meanwhile.
    bool hostProbePending = false;
};
