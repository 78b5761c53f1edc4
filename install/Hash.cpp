#include "install/Hash.h"

#include "platform/ReadOnlyFile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <optional>

namespace Hash {

HashError::HashError(int number, QString message)
    : m_number(number), m_message(std::move(message)), m_what(m_message.toUtf8())
{}

namespace {

constexpr qsizetype BlockSize = 32768;

std::optional<QCryptographicHash::Algorithm> qtAlgorithm(quint32 algorithm)
{
    switch (algorithm) {
    case CALG_MD5:
        return QCryptographicHash::Md5;
    case CALG_SHA1:
        return QCryptographicHash::Sha1;
    case CALG_SHA_256:
        return QCryptographicHash::Sha256;
    default:
        return std::nullopt;
    }
}

QString shownPath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Sizes and counts are 64-bit throughout (64-bit reads, no file length needed), so files of
// 2 GiB and more are digested like any other.
QByteArray digestOf(const QString& path, QCryptographicHash::Algorithm algorithm, const DigestProgress& goOn)
{
    const ReadOnlyFile file(path);
    if (!file.isOpen()) {
        const int error = file.openError();
        throw HashError(
            error,
            QStringLiteral("无法打开文件“%1”：%2。请关闭正在使用它的程序，或检查文件的访问权限，然后重试。")
                .arg(shownPath(path), ReadOnlyFile::errorText(error)));
    }

    const qint64 total = QFileInfo(path).size();
    qint64 done = 0;
    QCryptographicHash hash(algorithm);
    // One block buffer for the whole file: memory stays flat however large the file is.
    std::array<char, BlockSize> block;
    for (;;) {
        int error = 0;
        const std::int64_t count = file.read(block.data(), block.size(), &error);
        if (count == 0)
            break;
        if (count < 0) {
            throw HashError(error, QStringLiteral("读取文件“%1”时出错：%2。请检查文件和磁盘，然后重试。")
                                       .arg(shownPath(path), ReadOnlyFile::errorText(error)));
        }
        hash.addData(QByteArrayView(block.data(), count));
        done += count;
        if (goOn && !goOn(done, total))
            return {};
    }
    return hash.result();
}

QString uppercaseHex(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toHex()).toUpper();
}

// The callers poll from timers on the window's thread; letting the event loop run between
// digest bytes keeps windows repainting and clickable while they wait.
void yieldPerDigestByte(qsizetype digestSize)
{
    if (!QCoreApplication::instance())
        return;
    for (qsizetype i = 0; i < digestSize; ++i)
        QCoreApplication::processEvents();
}

// The file's presence is tested first, so that a missing file is told as such.
std::optional<QCryptographicHash::Algorithm> checkedAlgorithm(const QString& path, quint32 algorithm)
{
    if (!QFileInfo(path).isFile())
        throw HashError(
            FileNotFound,
            QStringLiteral("找不到文件“%1”。请确认文件已下载或已安装，然后重试。").arg(shownPath(path)));

    const std::optional<QCryptographicHash::Algorithm> qtAlg = qtAlgorithm(algorithm);
    if (!qtAlg)
        throw HashError(NTE_BAD_ALGID,
                        QStringLiteral("不支持的摘要算法（0x%1），无法校验文件“%2”。请更新本程序。")
                            .arg(QString::number(algorithm, 16), shownPath(path)));
    return qtAlg;
}

} // namespace

QString HashFile(const QString& path, quint32 algorithm)
{
    const QByteArray digest = digestOf(path, *checkedAlgorithm(path, algorithm), {});
    const QString text = uppercaseHex(digest);
    yieldPerDigestByte(digest.size());
    return text;
}

QString digestFile(const QString& path, quint32 algorithm, const DigestProgress& goOn)
{
    const QByteArray digest = digestOf(path, *checkedAlgorithm(path, algorithm), goOn);
    return digest.isEmpty() ? QString() : uppercaseHex(digest);
}

} // namespace Hash
