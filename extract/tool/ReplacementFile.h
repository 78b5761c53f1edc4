#pragma once

#include "extract/tool/WorkingDirectory.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tqcn_extract {

// A member's bytes go to a temporary name beside its final name and are renamed over it only once
// complete, so a reader of the file (or a crash or kill at any moment) sees the old content or the
// new one, never a half-written file. The temporary name is unique per process and member because
// the updater may start a second extraction of the same archive while the first still runs.
//
// Everything happens by name inside an open folder: however deep the folder, the temporary file can
// always be removed again, and removing it never needs to look at the folder's other files.
//
// In a folder that is private to this run and made afresh for it (the staging of a whole install,
// where nothing reaches the installation before every member is written and flushed), the
// temporary name buys nothing: Mode::Fresh writes under the final name with the mode given at
// creation, and a member that fails is removed again.
class ReplacementFile
{
public:
    enum class Mode
    {
        Replace,
        Fresh,
    };
    // `folder` must stay open for as long as this object lives.
    ReplacementFile(const Folder& folder, std::string name, Mode mode = Mode::Replace);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Makes the temporary file, or says why not without making anything (a folder of that name, for
    // one). A file that is replaced keeps its permissions: the player (or the system) chose them,
    // not the archive. A new file, or one that replaces a link, gets 0644, or 0755 when
    // `executable`, less the umask but never without its owner's read and write.
    bool create(bool executable, std::string* error);
    bool write(const void* data, std::size_t size, std::string* error);
    void setModificationTime(std::int64_t seconds, long nanoseconds);

    // Closes the file and renames it over the final name; an old link of that name is replaced
    // itself, never followed.
    bool commit(std::string* error);
    // Removes the temporary file. Runs by itself unless commit() succeeded.
    void discard();

    // After commit() in Mode::Fresh: which file it is (fs::identityOf) and its permission bits;
    // empty and 0 where the system does not say.
    const std::string& identity() const { return m_identity; }
    unsigned mode() const { return m_mode; }

private:
    bool closeFile(std::string* error);

    bool createFresh(bool executable, std::string* error);
    void noteIdentity();

    const Folder& m_folder;
    std::string m_name;
    const Mode m_kind;
    std::string m_temporaryName;
    std::string m_identity;
    unsigned m_mode = 0;
    int m_descriptor = -1;
    bool m_created = false;
    bool m_hasTime = false;
    std::int64_t m_seconds = 0;
    long m_nanoseconds = 0;
#ifdef _WIN32
    bool m_hasReadOnly = false;
#endif
};

} // namespace tqcn_extract
