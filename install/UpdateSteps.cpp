/*
 * Turns what the update dialog has found out (builds, names, digests, mirror addresses) into a
 * decision or a text for the player. The functions keep nothing between calls, and setAsidePackage
 * alone changes the disk. An empty string means "no objection" from mirrorRefusal but failure from
 * setAsidePackage, so the two results must be read differently. The stricter checks rest on the
 * simpler ones: isVersionName on isPlainName, afterMismatch on digestsMatch.
 */
#include "install/UpdateSteps.h"

#include "core/AppInfo.h"
#include "core/InstallPaths.h"
#include "extract/tool/Transaction.h"
#include "platform/Browser.h"
#include "platform/TransferMeter.h"

#include <QFile>
#include <QFileInfo>

namespace UpdateSteps {

Question questionFor(const QString& manifestBuild, const QString& hostBuild)
{
    // The first differing character decides: host "1.4.10" against manifest "1.4.9" compares '1'
    // with '9', gives a negative order and so None. An empty host build sorts before any other
    // text and asks nothing either.
    const int order = QString::compare(hostBuild, manifestBuild, Qt::CaseSensitive);
    if (order == 0)
        return Question::SameBuild;
    return order > 0 ? Question::HostNewer : Question::None;
}

QString questionText(Question question)
{
    switch (question) {
    case Question::SameBuild:
        return QStringLiteral("当前TQ核心版本和最新汉化版本相同，是否强制更新？");
    case Question::HostNewer:
        return QStringLiteral("当前TQ核心版本高于汉化核心版本，是否要继续安装汉化？\r\n\r\n"
                              "请自行备份TQCore.jar、TQVistalPreviewer.jar、TQGUI.jar、TQJava9Support.jar、"
                              "TQUtils.jar文件！");
    case Question::None:
        break;
    }
    return {};
}

QString questionTitle()
{
    return QStringLiteral("更新汉化");
}

namespace {

// Windows opens a device for these names whatever extension follows and however they are cased.
bool isDeviceName(const QString& text)
{
    // Only the part before the first dot counts, less its trailing blanks: "nul.tar.gz" gives
    // "nul", and "CON .txt" gives "CON".
    QString base = text.section(u'.', 0, 0);
    while (base.endsWith(u' '))
        base.chop(1);
    base = base.toUpper();
    static const QStringList devices{QStringLiteral("CON"),    QStringLiteral("PRN"),
                                     QStringLiteral("AUX"),    QStringLiteral("NUL"),
                                     QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (devices.contains(base))
        return true;
    // Exactly four characters are needed, so "COM1" is a device while "COM" and "COM10" are not.
    // Windows also takes the superscripts ¹, ² and ³ for port digits.
    if (base.size() == 4 &&
        (base.startsWith(QStringLiteral("COM")) || base.startsWith(QStringLiteral("LPT")))) {
        const QChar digit = base[3];
        return (digit >= u'0' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2' ||
               digit == u'\u00b3';
    }
    return false;
}

} // namespace

bool isPlainName(const QString& text)
{
    if (text.isEmpty() || text == u"." || text == u"..")
        return false;
    for (const QChar ch : text) {
        // A colon would turn the name into a drive or an NTFS stream.
        if (ch == u'/' || ch == u'\\' || ch == u':' || ch.category() == QChar::Other_Control)
            return false;
    }
    // Windows drops trailing dots and blanks: "1.0." would be the folder "1.0".
    if (text.endsWith(u'.') || text.endsWith(u' '))
        return false;
    return !isDeviceName(text);
}

bool isVersionName(const QString& text)
{
    if (!isPlainName(text))
        return false;
    QStringList taken = InstallPaths::workingFileNames();
    for (const std::string& name : tqcn_extract::WorkLayout::ownNames())
        taken << QString::fromStdString(name);
    for (const QString& name : taken) {
        // The dot is part of the prefix, so a taken name "abc" refuses "ABC" and "abc.tmp" but
        // still allows "abc2".
        if (text.compare(name, Qt::CaseInsensitive) == 0 || text.startsWith(name + u'.', Qt::CaseInsensitive))
            return false;
    }
    return true;
}

// The address means nothing until the manifest is read, so both manifest cases come first. Once it
// is read, an unreachable server no longer matters.
QString mirrorRefusal(bool manifestRead, bool serverUnreachable, const QString& address)
{
    // Asking the player to wait for the main window would not help while the server stays away:
    // the localization can still be had elsewhere.
    if (!manifestRead && serverUnreachable)
        return QStringLiteral("暂时无法访问更新服务器，所以还不知道载点地址。本程序仍在自动重试。\r\n\r\n"
                              "也可以到汉化组主页 %1 下载汉化，或加入交流QQ群 %2 寻求帮助。")
            .arg(AppInfo::homepage(), AppInfo::supportGroupNumber());
    if (!manifestRead)
        return QStringLiteral("尚未获取到载点地址。\r\n\r\n请等待主窗口显示“最新TQ汉化版本”后再试。");
    if (address.trimmed().isEmpty())
        return QStringLiteral("服务器没有提供这个载点的地址。\r\n\r\n请换用其他载点。");
    if (!Browser::isWebAddress(address))
        return QStringLiteral("这个载点的地址“%1”不是网页地址，无法打开。\r\n\r\n请换用其他载点。")
            .arg(address);
    return {};
}

QString setAsidePackage(const QString& package, const QString& why)
{
    const QString kept = package + u'.' + why;
    // QFile::rename never overwrites, so a file kept earlier under this name has to go first or
    // the move would fail.
    QFile::remove(kept);
    return QFile::rename(package, kept) ? kept : QString();
}

bool digestsMatch(const QString& computed, const QString& expected)
{
    // Blanks are trimmed from the expected digest only; the computed one must come without them.
    return !expected.isEmpty() && QString::compare(computed, expected.trimmed(), Qt::CaseInsensitive) == 0;
}

// The caller has already found digest to be wrong; that is not checked again here. With "ab12"
// before, "AB12" now gives ServerDisagrees and "cd34" gives DownloadsDiffer.
Mismatch afterMismatch(const QString& earlierDigest, const QString& digest)
{
    if (earlierDigest.isEmpty())
        return Mismatch::DownloadAgain;
    return digestsMatch(digest, earlierDigest) ? Mismatch::ServerDisagrees : Mismatch::DownloadsDiffer;
}

} // namespace UpdateSteps
