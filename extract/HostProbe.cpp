#include "extract/HostProbe.h"

#include "manifest/IniReader.h"

#include <QFile>
#include <QSaveFile>

namespace HostProbe {

bool addVersionSection(const QString& propertiesFile, QString* error)
{
    QFile in(propertiesFile);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = in.errorString();
        return false;
    }
    const QByteArray content = in.readAll();
    in.close();

    QSaveFile out(propertiesFile);
    if (!out.open(QIODevice::WriteOnly)) {
        if (error)
            *error = out.errorString();
        return false;
    }
    out.write("[Version]\r\n");
    out.write(content);
    if (!out.commit()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    return true;
}

HostVersion read(const QString& propertiesFile)
{
    const QString section = QStringLiteral("Version");
    HostVersion host;
    host.version = profile_value(section, QStringLiteral("org.kestova.terraquill.version"), propertiesFile);
    host.build = profile_value(section, QStringLiteral("org.kestova.terraquill.build"), propertiesFile);
    return host;
}

std::optional<HostVersion> readExtracted(const QString& propertiesFile)
{
    if (!addVersionSection(propertiesFile, nullptr))
        return std::nullopt;
    const HostVersion host = read(propertiesFile);
    QFile file(propertiesFile);
    if (!file.open(QIODevice::ReadOnly) || !file.read(11).startsWith("[Version]\r\n"))
        return std::nullopt;
    return host;
}

bool FailureNotice::shouldShow(ExtractorLauncher::Outcome outcome)
{
    switch (outcome) {
    case ExtractorLauncher::Outcome::Started:
        m_told = false;
        return false;
    case ExtractorLauncher::Outcome::SourceMissing:
        return false;
    case ExtractorLauncher::Outcome::WriteFailed:
    case ExtractorLauncher::Outcome::StartFailed:
        break;
    }
    const bool show = !m_told;
    m_told = true;
    return show;
}

Unreadable fromExtraction(int exitCode, bool crashed, const QString& diagnostics, bool libraryExists)
{
    if (!crashed && exitCode == 0)
        return Unreadable::None;
    if (!libraryExists)
        return Unreadable::LibraryMissing;
    if (crashed)
        return Unreadable::ExtractorFailed;
    // The carried extractor's own words (extract/tool/ZipExtractor.cpp); the probe's tests run it,
    // so a change of wording there shows here.
    if (diagnostics.contains(QStringLiteral("中没有成员")))
        return Unreadable::MemberMissing;
    if (diagnostics.contains(QStringLiteral("已损坏")) ||
        diagnostics.contains(QStringLiteral("不是 zip 压缩包")))
        return Unreadable::LibraryDamaged;
    return Unreadable::ExtractorFailed;
}

QString waitingText(Unreadable finding)
{
    const QString waiting = QStringLiteral("正在检测版本..");
    // Short enough to end before the 更新汉化 button beside the line.
    switch (finding) {
    case Unreadable::None:
        return waiting;
    case Unreadable::LibraryMissing:
        return waiting + QStringLiteral("（缺少核心库）");
    case Unreadable::LibraryDamaged:
        return waiting + QStringLiteral("（核心库损坏）");
    case Unreadable::MemberMissing:
        return waiting + QStringLiteral("（无版本信息）");
    case Unreadable::ExtractorFailed:
        break;
    }
    return waiting + QStringLiteral("（检测失败）");
}

QString advice(Unreadable finding)
{
    const QString then = QStringLiteral("修复后本程序会自动重新检测；汉化仍可安装。");
    switch (finding) {
    case Unreadable::None:
        return {};
    case Unreadable::LibraryMissing:
        return QStringLiteral("找不到TerraQuill的核心文件 lib\\TQCore.jar，无法读取版本。\n"
                              "请重新安装或修复TerraQuill。") +
               then;
    case Unreadable::LibraryDamaged:
        return QStringLiteral("TerraQuill的核心文件 lib\\TQCore.jar 已损坏，无法读取版本。\n"
                              "请重新安装或修复TerraQuill。") +
               then;
    case Unreadable::MemberMissing:
        return QStringLiteral("TerraQuill的核心文件 lib\\TQCore.jar 中没有版本信息，无法读取版本。\n"
                              "它可能不完整或被改动过，请重新安装或修复TerraQuill。") +
               then;
    case Unreadable::ExtractorFailed:
        break;
    }
    return QStringLiteral("读取TerraQuill的版本时出错，本程序会自动重试。");
}

QString logLine(Unreadable finding, const QString& detail)
{
    QString cause;
    switch (finding) {
    case Unreadable::None:
        return {};
    case Unreadable::LibraryMissing:
        cause = QStringLiteral("核心库不存在");
        break;
    case Unreadable::LibraryDamaged:
        cause = QStringLiteral("核心库已损坏或不是 zip 压缩包");
        break;
    case Unreadable::MemberMissing:
        cause = QStringLiteral("核心库中没有版本属性文件");
        break;
    case Unreadable::ExtractorFailed:
        cause = QStringLiteral("解压程序出错");
        break;
    }
    return QStringLiteral("版本检测：无法读取版本，%1：%2").arg(cause, detail.trimmed());
}

bool Findings::found(Unreadable finding)
{
    const bool news = finding != m_standing;
    m_standing = finding;
    return news && finding != Unreadable::None;
}

} // namespace HostProbe
