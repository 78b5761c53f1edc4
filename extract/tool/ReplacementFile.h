#pragma once

#include <string>

namespace tqcn_extract {

// A member's bytes go to a temporary name beside its final path and are renamed over it only once
// complete, so a reader of the file (or a crash or kill at any moment) sees the old content or the
// new one, never a half-written file. The temporary name is unique per process and member because
// the updater may start a second extraction of the same archive while the first still runs.
class ReplacementFile
{
public:
    explicit ReplacementFile(const std::string& finalPath);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& temporaryPath() const { return m_temporaryPath; }

    bool commit(std::string* error);

    // Removes the temporary file and any sibling that libarchive made from its name for its own
    // safe write. Runs by itself unless commit() succeeded; the writer must have let go of the
    // file before (archive_write_finish_entry), or it could be renamed back into place afterwards.
    void discard();

private:
    std::string m_finalPath;
    std::string m_temporaryPath;
    bool m_done = false;
};

} // namespace tqcn_extract
