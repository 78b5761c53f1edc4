#pragma once

#include "extract/tool/CommandLine.h"
#include "extract/tool/ExtractionLimits.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

struct archive;
struct archive_entry;

namespace tqcn_extract {

// Extracts a zip archive (jars included) under a destination folder, every member or one root member,
// replacing existing files without asking. A named member is matched by its whole path.
//
// Refused members (hostile paths, symlinks and other non-regular entries, encrypted or undecodable
// names) are skipped with a message and the others are still extracted: one hostile entry should
// not keep the rest of a package from being installed, and the run still fails. A damaged archive, a
// member that cannot be written and an exceeded cap stop the run at once. Members already written
// stay; no file is ever left half-written.
class ZipExtractor
{
public:
    explicit ZipExtractor(std::ostream& diagnostics, ExtractionLimits limits = {});

    // True only when everything asked for was extracted and nothing was refused.
    bool extract(const Request& request);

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
    ArchivePtr openDisk();
    Step extractEntry(archive* reader, archive* disk, archive_entry* entry, const std::string& name,
                      const std::string& path);
    Step extractFolder(archive* disk, archive_entry* entry, const std::string& name, const std::string& path);
    Step extractFile(archive* reader, archive* disk, archive_entry* entry, const std::string& name,
                     const std::string& path);
    void report(const std::string& message);

    std::ostream& m_diagnostics;
    const ExtractionLimits m_limits;
    std::uint64_t m_entriesRead = 0;
    std::uint64_t m_bytesWritten = 0;
};

} // namespace tqcn_extract
