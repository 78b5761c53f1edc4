/*
 * Opens, reads and closes a file through the system's own calls, with one implementation for
 * Windows and one for POSIX systems. A failed open leaves its error number in m_openError, so
 * callers ask isOpen() before they read. Each read goes on from where the last one ended.
 */
#include "platform/ReadOnlyFile.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32

ReadOnlyFile::ReadOnlyFile(const QString& path)
{
    // Sharing everything lets other programs read, write, rename or delete the file meanwhile.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // INVALID_HANDLE_VALUE is not null, so it is not stored: a null m_handle means not open.
    if (handle == INVALID_HANDLE_VALUE)
        m_openError = static_cast<int>(GetLastError());
    else
        m_handle = handle;
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (m_handle)
        CloseHandle(m_handle);
}

bool ReadOnlyFile::isOpen() const
{
    return m_handle != nullptr;
}

std::int64_t ReadOnlyFile::read(char* buffer, std::int64_t size, int* error) const
{
    DWORD count = 0;
    // ReadFile takes a 32-bit size, so size must stay below 4 GiB. At the end of the file it
    // succeeds with a count of 0.
    if (!ReadFile(m_handle, buffer, static_cast<DWORD>(size), &count, nullptr)) {
        *error = static_cast<int>(GetLastError());
        return -1;
    }
    return count;
}

QString ReadOnlyFile::errorText(int error)
{
    wchar_t* text = nullptr;
    // The system allocates the text, hence LocalFree. For an unknown number the length is 0 and
    // the result empty.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const QString result = QString::fromWCharArray(text, static_cast<int>(length)).trimmed();
    LocalFree(text);
    return result;
}

#else

ReadOnlyFile::ReadOnlyFile(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    do {
        // A signal can interrupt the call before it has done anything; that is no error of the
        // file, so it is tried again.
        m_fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    m_openError = m_fd < 0 ? errno : 0;
}

ReadOnlyFile::~ReadOnlyFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReadOnlyFile::isOpen() const
{
    return m_fd >= 0;
}

std::int64_t ReadOnlyFile::read(char* buffer, std::int64_t size, int* error) const
{
    ssize_t count;
    do {
        count = ::read(m_fd, buffer, static_cast<size_t>(size));
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        *error = errno;
    return count;
}

namespace {

// strerror_r comes in a GNU flavour that returns the text and an XSI one that fills the buffer.
[[maybe_unused]] const char* chosenText(const char* result, const char*)
{
    return result;
}
[[maybe_unused]] const char* chosenText(int, const char* buffer)
{
    return buffer;
}

} // namespace

QString ReadOnlyFile::errorText(int error)
{
    std::array<char, 256> buffer{};
    // The return type of strerror_r picks the chosenText overload at compile time.
    return QString::fromLocal8Bit(chosenText(strerror_r(error, buffer.data(), buffer.size()), buffer.data()));
}

#endif
