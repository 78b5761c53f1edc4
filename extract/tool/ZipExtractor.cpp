#include "extract/tool/ZipExtractor.h"

#include "extract/tool/ContentDigest.h"
#include "extract/tool/MemberPath.h"
#include "extract/tool/ReplacementFile.h"
#include "extract/tool/SystemText.h"
#include "extract/tool/WorkingDirectory.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cctype>

namespace tqcn_extract {

namespace {

// Large blocks keep the per-call overhead of reading and writing negligible next to inflating.
constexpr std::size_t kReadBlockSize = std::size_t{1} << 20;

std::string errorText(archive* a)
{
    std::string text = archive_error_string(a) ? archive_error_string(a) : "";
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text.empty() ? "未知错误" : text;
}

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

// The name's bytes as stored for a name without the UTF-8 flag, already UTF-8 for one with the flag.
// libarchive converts nothing on POSIX when no header charset is set. On Windows it keeps a name
// without the flag as stored while the process stays in the "C" locale (the extractor never
// changes it there), and holds a flagged name in wide form, which the "C" locale cannot give as
// bytes: that one is converted from the wide form, so no code page of the system plays a part.
std::string storedName(archive_entry* entry)
{
    if (const char* name = archive_entry_pathname(entry))
        return name;
#ifdef _WIN32
    if (const wchar_t* wideName = archive_entry_pathname_w(entry))
        return utf8FromWide(wideName);
#endif
    return {};
}

// libarchive warns about a header both for a name it could not convert and for local and central
// headers that disagree; only its text tells them apart.
bool isNameWarning(const std::string& libraryText)
{
    return libraryText.find("cannot be converted") != std::string::npos;
}

bool isSelected(const std::string& path, const std::optional<std::string>& wanted)
{
    return !wanted || path == *wanted;
}

// Only regular files and folders are extracted; nullptr when the entry is one of them.
const char* unsupportedKind(archive_entry* entry)
{
    if (archive_entry_hardlink(entry))
        return "是硬链接";
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
        return nullptr;
    case AE_IFLNK:
        return "是符号链接，可能指向目标文件夹之外";
    default:
        return "不是普通文件或文件夹（设备、管道等）";
    }
}

std::string stripTrailingSeparators(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// "a/b/c" -> "a/b" and "c"; "c" -> "" and "c".
std::pair<std::string, std::string> splitLast(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

void ZipExtractor::ArchiveFree::operator()(archive* a) const
{
    archive_free(a);
}

ZipExtractor::ZipExtractor(std::ostream& diagnostics, ExtractionLimits limits)
    : m_diagnostics(diagnostics), m_limits(limits)
{}

bool ZipExtractor::extract(const Request& request)
{
    std::optional<std::string> wanted;
    if (request.member) {
        std::string refusal;
        wanted = memberPath(*request.member, &refusal);
        if (wanted && wanted->empty())
            refusal = "指的是目标文件夹本身";
        if (!wanted || wanted->empty()) {
            report("不能提取成员 " + quoted(*request.member) + "：名称" + refusal + "。");
            return false;
        }
    }

    // Opened first, so that an archive that cannot be read leaves no destination folder behind.
    const ArchivePtr reader = openArchive(request.archive);
    if (!reader)
        return false;
    WorkingDirectory destination;
    std::string error;
    if (!destination.enter(stripTrailingSeparators(request.destination), &error)) {
        report("无法进入目标文件夹 " + quoted(request.destination) + "：" + error + "。");
        return false;
    }

    bool complete = true;
    bool found = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int read = archive_read_next_header(reader.get(), &entry);
        if (read == ARCHIVE_EOF)
            break;
        if (read < ARCHIVE_WARN) {
            report("压缩包 " + quoted(request.archive) + " 已损坏、不完整或不是 zip 压缩包：" +
                   errorText(reader.get()) + "。");
            complete = false;
            break;
        }
        if (++m_entriesRead > m_limits.entryCount) {
            report("压缩包 " + quoted(request.archive) + " 的成员超过 " +
                   std::to_string(m_limits.entryCount) + " 个的上限，疑似恶意压缩包，已停止解压。");
            complete = false;
            break;
        }

        const std::string stored = storedName(entry);
        const std::optional<std::string> decoded = decodeMemberName(stored);
        const std::string name = printableName(decoded ? *decoded : stored);
        std::string refusal;
        std::string refused = "名称";
        std::optional<std::string> path;
        if (read == ARCHIVE_WARN) {
            const std::string libraryText = errorText(reader.get());
            if (isNameWarning(libraryText)) {
                refusal = "无法解码（" + libraryText + "）";
            } else {
                refused = "文件头中的记录";
                refusal = "前后不一致（大小、校验值等），压缩包已损坏（" + libraryText + "）";
            }
        } else if (!decoded) {
            refusal = "既不是 UTF-8 也不是 GBK 编码，无法解码";
        } else {
            path = memberPath(*decoded, &refusal);
        }

        // In single-member mode nothing else is looked at: a hostile neighbour is not our business.
        if (wanted && (!path || !isSelected(*path, wanted)))
            continue;
        if (!path) {
            report("跳过成员 " + quoted(name) + "：" + refused + refusal + "。");
            complete = false;
            continue;
        }
        found = true;

        const Step step = extractEntry(reader.get(), destination, entry, name, *path);
        if (step != Step::Extracted)
            complete = false;
        if (step == Step::Stop)
            break;
    }

    if (wanted && !found && complete) {
        report("压缩包 " + quoted(request.archive) + " 中没有成员 " + quoted(*request.member) + "。");
        return false;
    }
    return complete;
}

ZipExtractor::ArchivePtr ZipExtractor::openArchive(const std::string& file)
{
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        report("内存不足，无法读取压缩包。");
        return nullptr;
    }
    archive_read_support_format_zip(reader.get());
    // No header charset: names without the UTF-8 flag arrive as stored, and decodeMemberName()
    // decides per name between UTF-8 and CP936.
#ifdef _WIN32
    const int opened = archive_read_open_filename_w(reader.get(), wideFromUtf8(file).c_str(), kReadBlockSize);
#else
    const int opened = archive_read_open_filename(reader.get(), file.c_str(), kReadBlockSize);
#endif
    if (opened != ARCHIVE_OK) {
        report("无法打开压缩包 " + quoted(file) + "，它不存在、不是 zip 压缩包或已损坏：" +
               errorText(reader.get()) + "。");
        return nullptr;
    }
    return reader;
}

ZipExtractor::Step ZipExtractor::extractEntry(archive* reader, WorkingDirectory& destination,
                                              archive_entry* entry, const std::string& name,
                                              const std::string& path)
{
    if (const char* kind = unsupportedKind(entry)) {
        report("跳过成员 " + quoted(name) + "：" + kind + "。");
        return Step::Failed;
    }
    if (path.empty()) {
        // "./" names the destination itself, which already exists; a file cannot have that name.
        if (archive_entry_filetype(entry) == AE_IFDIR)
            return Step::Extracted;
        report("跳过成员 " + quoted(name) + "：名称为空。");
        return Step::Failed;
    }
    if (archive_entry_is_encrypted(entry)) {
        report("跳过成员 " + quoted(name) + "：已加密，无法解压。");
        return Step::Failed;
    }
    // A folder's recorded size and data are never looked at: nothing of them lands.
    if (archive_entry_filetype(entry) == AE_IFDIR)
        return extractFolder(destination, name, path);
    return extractFile(reader, destination, entry, name, path);
}

ZipExtractor::Step ZipExtractor::extractFolder(WorkingDirectory& destination, const std::string& name,
                                               const std::string& path)
{
    std::string error;
    if (!destination.folder(path, &error)) {
        report("无法建立文件夹 " + quoted(name) + "：" + error + "，已保留原有文件。");
        return Step::Failed;
    }
    return Step::Extracted;
}

ZipExtractor::Step ZipExtractor::extractFile(archive* reader, WorkingDirectory& destination,
                                             archive_entry* entry, const std::string& name,
                                             const std::string& path)
{
    const std::string limitReached = "成员 " + quoted(name) + " 解压后超过";
    const std::string limitAdvice = "的上限，疑似恶意压缩包，已停止解压。";
    const auto overEntryCap = [&] {
        report(limitReached + "单个成员 " + std::to_string(m_limits.entryBytes) + " 字节" + limitAdvice);
        return Step::Stop;
    };
    const auto overTotalCap = [&] {
        report(limitReached + "总计 " + std::to_string(m_limits.totalBytes) + " 字节" + limitAdvice);
        return Step::Stop;
    };

    // A declared size counts in full before anything is written, whether or not the data then
    // delivers it: headers that claim that much make a bomb, not a package.
    const bool sizeDeclared = archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
    const std::uint64_t declared = sizeDeclared ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (sizeDeclared) {
        if (declared > m_limits.entryBytes)
            return overEntryCap();
        if (declared > m_limits.totalBytes - std::min(m_bytesCounted, m_limits.totalBytes))
            return overTotalCap();
        m_bytesCounted += declared;
    }

    const auto [folderPath, fileName] = splitLast(path);
    std::string error;
    const Folder* folder = destination.folder(folderPath, &error);
    if (!folder) {
        report("无法写出成员 " + quoted(name) + "：" + error + "。");
        return Step::Failed;
    }
    ReplacementFile file(*folder, fileName,
                         m_staged ? ReplacementFile::Mode::Fresh : ReplacementFile::Mode::Replace);
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    if (!file.create(executable, &error)) {
        report("无法写出成员 " + quoted(name) + "：" + error + "。");
        return Step::Failed;
    }

    std::uint64_t received = 0;
    ContentHasher hasher;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN here is a checksum or size mismatch at the member's end: damaged data too.
        // A gap between blocks would be a hole that the file does not hold either.
        if (read != ARCHIVE_OK || offset < 0 || static_cast<std::uint64_t>(offset) != received) {
            report("读取成员 " + quoted(name) + " 时出错，压缩包已损坏或不完整：" +
                   (read != ARCHIVE_OK ? errorText(reader) : std::string("数据不连续")) + "。");
            return Step::Stop;
        }
        received += size;
        if (sizeDeclared && received > declared) {
            report("成员 " + quoted(name) + " 的数据超过压缩包中记录的大小 " + std::to_string(declared) +
                   " 字节，压缩包已损坏。");
            return Step::Stop;
        }
        if (!sizeDeclared) {
            m_bytesCounted += size;
            if (received > m_limits.entryBytes)
                return overEntryCap();
            if (m_bytesCounted > m_limits.totalBytes)
                return overTotalCap();
        }
        if (!file.write(block, size, &error)) {
            report("无法写出成员 " + quoted(name) + "：" + error + "。请检查磁盘空间和文件夹权限。");
            return Step::Stop;
        }
        if (m_landed || m_staged)
            hasher.add(block, size);
    }
    // libarchive checks a member's checksum and sizes only when the member has data at all; one
    // without (a compressed size of 0) ends at once, whatever size its headers declare. Equal sizes
    // and libarchive's check on the data that did come make the file exactly the member.
    if (sizeDeclared && received != declared) {
        report("跳过成员 " + quoted(name) + "：压缩包中记录的大小为 " + std::to_string(declared) +
               " 字节，实际数据只有 " + std::to_string(received) + " 字节，压缩包已损坏。");
        return Step::Failed;
    }
    if (archive_entry_mtime_is_set(entry))
        file.setModificationTime(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry));
    if (!file.commit(&error)) {
        report("无法用成员 " + quoted(name) + " 替换已有的 " + quoted(path) + "：" + error + "。");
        return Step::Failed;
    }
    if (m_landed || m_staged) {
        const std::string digest = hasher.digest();
        if (m_landed)
            m_landed(path, digest);
        if (m_staged)
            m_staged({path, digest, file.identity(), file.mode()});
    }
    return Step::Extracted;
}

void ZipExtractor::report(const std::string& message)
{
    m_diagnostics << "tqcn-extract: " << message << std::endl;
}

} // namespace tqcn_extract
