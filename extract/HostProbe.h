#pragma once

#include "extract/ExtractorLauncher.h"

#include <QString>

#include <optional>

// Reads the installed host's version and build from the properties file that the extractor
// pulls out of the core library.
namespace HostProbe {

struct HostVersion
{
    QString version;
    QString build;
};

// Puts a "[Version]" section line (CR LF) in front of the file's content so it reads as an
// INI file. The content's bytes are kept exactly; the file is replaced in one step, so a
// reader never sees it half-written.
bool addVersionSection(const QString& propertiesFile, QString* error);

// The two values of section "Version"; empty texts where a key is missing.
HostVersion read(const QString& propertiesFile);

// Adds the section line and reads the values. Nothing when the file could not be rewritten, or
// when an extraction still under way replaced it before it was read: the caller tries again.
std::optional<HostVersion> readExtracted(const QString& propertiesFile);

// The probe retries every second. A failure to write out or start the extractor is told once,
// not on every tick: later ticks retry silently, and the failure is told again only after an
// extraction has been started since.
class FailureNotice
{
public:
    // True when this launch's failure is to be shown to the player.
    bool shouldShow(ExtractorLauncher::Outcome outcome);

private:
    bool m_told = false;
};

} // namespace HostProbe
