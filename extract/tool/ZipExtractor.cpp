#include "extract/tool/ZipExtractor.h"

#include "extract/tool/MemberPath.h"
#include "extract/tool/ReplacementFile.h"
#include "extract/tool/WorkingDirectory.h"

#include <archive.h>
#include <archive_entry.h>
#include <cctype>

namespace tqcn_extract {

namespace {

// Large blocks keep the per-call overhead of reading and writing negligible next to inflating.
constexpr std::size_t kReadBlockSize = std::size_t{1} << 20;

constexpr int kDiskFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                           ARCHIVE_EXTRACT_SAFE_WRITES;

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

std::string entryName(archive_entry* entry)
{
    if (const char* name = archive_entry_pathname(entry))
        return name;
    if (const char* name = archive_entry_pathname_utf8(entry))
        return name;
    return {};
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

    // Opened before changing folder, so a relative archive path means what the caller meant.
    const ArchivePtr reader = openArchive(request.archive);
    if (!reader)
        return false;
    WorkingDirectory destination;
    std::string error;
    if (!destination.enter(stripTrailingSeparators(request.destination), &error)) {
        report("无法进入目标文件夹 " + quoted(request.destination) + "：" + error + "。");
        return false;
    }
    const ArchivePtr disk = openDisk();
    if (!disk)
        return false;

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

        const std::string name = entryName(entry);
        std::string refusal;
        std::optional<std::string> path;
        if (read == ARCHIVE_WARN)
            refusal = "无法解码（" + errorText(reader.get()) + "）";
        else
            path = memberPath(name, &refusal);

        // In single-member mode nothing else is looked at: a hostile neighbour is not our business.
        if (wanted && (!path || !isSelected(*path, wanted)))
            continue;
        if (!path) {
            report("跳过成员 " + quoted(name) + "：名称" + refusal + "。");
            complete = false;
            continue;
        }
        found = true;

        const Step step = extractEntry(reader.get(), disk.get(), entry, name, *path);
        if (step != Step::Extracted)
            complete = false;
        if (step == Step::Stop)
            break;
    }

    // Closing sets the folders' times; a failure there loses nothing that was extracted.
    if (archive_write_close(disk.get()) < ARCHIVE_WARN)
        report("无法设置文件夹属性：" + errorText(disk.get()) + "。");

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
    // Zip tools on Chinese Windows write names in the ANSI code page without the UTF-8 flag; names
    // with the flag are still read as UTF-8.
    if (archive_read_set_options(reader.get(), "zip:hdrcharset=CP936") < ARCHIVE_WARN) {
        report("无法设置成员名称的编码 CP936：" + errorText(reader.get()) + "。");
        return nullptr;
    }
    if (archive_read_open_filename(reader.get(), file.c_str(), kReadBlockSize) != ARCHIVE_OK) {
        report("无法打开压缩包 " + quoted(file) + "，它不存在、不是 zip 压缩包或已损坏：" +
               errorText(reader.get()) + "。");
        return nullptr;
    }
    return reader;
}

ZipExtractor::ArchivePtr ZipExtractor::openDisk()
{
    ArchivePtr disk(archive_write_disk_new());
    if (!disk || archive_write_disk_set_options(disk.get(), kDiskFlags) != ARCHIVE_OK) {
        report("无法准备写入目标文件夹。");
        return nullptr;
    }
    return disk;
}

ZipExtractor::Step ZipExtractor::extractEntry(archive* reader, archive* disk, archive_entry* entry,
                                              const std::string& name, const std::string& path)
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
    if (archive_entry_filetype(entry) == AE_IFDIR)
        return extractFolder(disk, entry, name, path);
    return extractFile(reader, disk, entry, name, path);
}

ZipExtractor::Step ZipExtractor::extractFolder(archive* disk, archive_entry* entry, const std::string& name,
                                               const std::string& path)
{
    archive_entry_set_pathname(entry, path.c_str());
    if (archive_write_header(disk, entry) < ARCHIVE_WARN) {
        report("无法建立文件夹 " + quoted(name) + "：" + errorText(disk) + "。");
        return Step::Failed;
    }
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) {
        report("无法建立文件夹 " + quoted(name) + "：" + errorText(disk) + "。");
        return Step::Failed;
    }
    return Step::Extracted;
}

ZipExtractor::Step ZipExtractor::extractFile(archive* reader, archive* disk, archive_entry* entry,
                                             const std::string& name, const std::string& path)
{
    const std::string limitReached = "成员 " + quoted(name) + " 解压后超过";
    const std::string limitAdvice = "的上限，疑似恶意压缩包，已停止解压。";
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
        const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (declared > m_limits.entryBytes) {
            report(limitReached + "单个成员 " + std::to_string(m_limits.entryBytes) + " 字节" + limitAdvice);
            return Step::Stop;
        }
        if (declared > m_limits.totalBytes - std::min(m_bytesWritten, m_limits.totalBytes)) {
            report(limitReached + "总计 " + std::to_string(m_limits.totalBytes) + " 字节" + limitAdvice);
            return Step::Stop;
        }
    }

    ReplacementFile file(path);
    archive_entry_set_pathname(entry, file.temporaryPath().c_str());
    if (archive_write_header(disk, entry) < ARCHIVE_WARN) {
        report("无法写出成员 " + quoted(name) + "：" + errorText(disk) + "。");
        return Step::Failed;
    }

    // Every way out below lets the writer finish the entry first, so that the temporary file is
    // closed before it is discarded.
    const auto abandon = [disk](Step step) {
        archive_write_finish_entry(disk);
        return step;
    };
    std::uint64_t entryEnd = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader, &block, &size, &offset);
        if (read == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN here is a checksum or size mismatch at the member's end: damaged data too.
        if (read != ARCHIVE_OK) {
            report("读取成员 " + quoted(name) + " 时出错，压缩包已损坏或不完整：" + errorText(reader) + "。");
            return abandon(Step::Stop);
        }
        const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        if (end > entryEnd) {
            m_bytesWritten += end - entryEnd;
            entryEnd = end;
        }
        if (entryEnd > m_limits.entryBytes) {
            report(limitReached + "单个成员 " + std::to_string(m_limits.entryBytes) + " 字节" + limitAdvice);
            return abandon(Step::Stop);
        }
        if (m_bytesWritten > m_limits.totalBytes) {
            report(limitReached + "总计 " + std::to_string(m_limits.totalBytes) + " 字节" + limitAdvice);
            return abandon(Step::Stop);
        }
        const auto written = archive_write_data_block(disk, block, size, offset);
        // ARCHIVE_WARN: more data than the member's header declared, which the writer refuses.
        if (written == ARCHIVE_WARN) {
            report("成员 " + quoted(name) + " 的数据超过压缩包中记录的大小，压缩包已损坏：" +
                   errorText(disk) + "。");
            return abandon(Step::Stop);
        }
        if (written < ARCHIVE_OK) {
            report("无法写出成员 " + quoted(name) + "：" + errorText(disk) +
                   "。请检查磁盘空间和文件夹权限。");
            return abandon(Step::Stop);
        }
    }
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) {
        report("无法写出成员 " + quoted(name) + "：" + errorText(disk) + "。请检查磁盘空间和文件夹权限。");
        return Step::Failed;
    }
    std::string error;
    if (!file.commit(&error)) {
        report("无法用成员 " + quoted(name) + " 替换已有的 " + quoted(path) + "：" + error + "。");
        return Step::Failed;
    }
    return Step::Extracted;
}

void ZipExtractor::report(const std::string& message)
{
    m_diagnostics << "tqcn-extract: " << message << std::endl;
}

} // namespace tqcn_extract
