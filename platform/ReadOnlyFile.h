#pragma once

#include <QString>

#include <cstdint>

// A file opened for reading with the operating system's own calls, so that a failure comes back as
// the system's error number (errno, or GetLastError on Windows) rather than Qt's coarse error
// classes: the digest reports that number.
class ReadOnlyFile
{
public:
    explicit ReadOnlyFile(const QString& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const;
    // The system's error number of a failed open; 0 when open.
    int openError() const { return m_openError; }

    // Bytes read (0 at the end of the file), or -1 with *error set to the system's error number.
    std::int64_t read(char* buffer, std::int64_t size, int* error) const;

    // The system's text for an error number, in the user's language where the system has it.
    static QString errorText(int error);

private:
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    int m_openError = 0;
};
