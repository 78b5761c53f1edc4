#pragma once

#include "extract/tool/CommandLine.h"
#include "extract/tool/ExtractionLimits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

struct archive;
struct archive_entry;

namespace tqcn_extract {

class WorkingDirectory;

// Extracts a zip archive (jars included) under a destination folder, every member or one root member,
// replacing existing files without asking. A named member is matched by its whole path.
//
// Refused members (hostile paths, symlinks and other non-regular entries, encrypted or undecodable
// names, folders where a file is) are skipped with a message and the others are still extracted: one hostile
// entry should not keep the rest of a package from being installed, and the run still fails. A damaged
// archive, a member that cannot be written and an exceeded cap stop the run at once. Members already written
// stay; no file is ever left half-written, and a file lands only when it holds exactly the bytes and
// the size that the archive records for it.
class ZipExtractor
{
public:
    explicit ZipExtractor(std::ostream& diagnostics, ExtractionLimits limits = {});

    // True only when everything asked for was extracted and nothing was refused.
    bool extract(const Request& request);

    // Told of every file that landed, with its path below the destination and the content digest
    // of the bytes written (ContentDigest), so that a caller who needs the digests does not have
    // to read the files back. Nothing is digested without it.
    using LandedFile = std::function<void(const std::string& path, const std::string& digest)>;
    void setLandedFile(LandedFile landed) { m_landed = std::move(landed); }

    // For staging a whole install: the destination is a private folder made for this run, so the
    // members are written straight under their names with their mode given at creation (see
    // ReplacementFile::Mode::Fresh), and each landed file is told with what a commit needs of it.
    struct Staged
    {
        const std::string& path;
        const std::string& digest;
        const std::string& identity; // fs::identityOf(), empty where the system does not say
        unsigned mode;               // permission bits, 0 where unknown
    };
    using StagedFile = std::function<void(const Staged&)>;
    void stageInto(StagedFile staged) { m_staged = std::move(staged); }

private:
    enum class Step
    {
        Extracted,
        Failed,
        Stop
    };

    struct ArchiveFree
    {
        void operator()(archive* a) const;
    };
    using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

    ArchivePtr openArchive(const std::string& file);
    Step extractEntry(archive* reader, WorkingDirectory& destination, archive_entry* entry,
                      const std::string& name, const std::string& path);
    Step extractFolder(WorkingDirectory& destination, const std::string& name, const std::string& path);
    Step extractFile(archive* reader, WorkingDirectory& destination, archive_entry* entry,
                     const std::string& name, const std::string& path);
    void report(const std::string& message);

    std::ostream& m_diagnostics;
    const ExtractionLimits m_limits;
    std::uint64_t m_entriesRead = 0;
    // Declared sizes as soon as a member is accepted, bytes as they come for a member without one.
    std::uint64_t m_bytesCounted = 0;
    LandedFile m_landed;
    StagedFile m_staged;
};

} // namespace tqcn_extract
