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

// Why the host version cannot be read, as an extraction of the properties member shows it.
enum class Unreadable
{
    None,           // the member came out (or nothing is known yet)
    LibraryMissing, // the core library is gone
    LibraryDamaged, // not a zip, or one the extractor cannot read through
    MemberMissing,  // a readable library without the properties member
    ExtractorFailed // the extractor failed for another reason (a full disk, a crash)
};

// Judges one run of the carried extractor on the core library from its exit and its standard
// error. libraryExists: whether the library is there now (an extractor that found no file to open
// says so in the same words as for a damaged one).
Unreadable fromExtraction(int exitCode, bool crashed, const QString& diagnostics, bool libraryExists);

// The version line while the version cannot be read: the fixed waiting text, with the cause beside
// it when one is known.
QString waitingText(Unreadable finding);
// What the player can do about it, in a sentence or two (the version line's tool tip).
QString advice(Unreadable finding);
// The log's line for a finding, with the technical detail.
QString logLine(Unreadable finding, const QString& detail);

// The probe retries every second, and a broken library gives the same finding every time: it is
// logged when it first comes or changes, and again only after the version has been read since.
class Findings
{
public:
    // Records this tick's finding; true when it is news.
    bool found(Unreadable finding);
    // The version was read, or the files have changed since: nothing stands.
    void forget() { m_standing = Unreadable::None; }
    Unreadable standing() const { return m_standing; }

private:
    Unreadable m_standing = Unreadable::None;
};

} // namespace HostProbe
