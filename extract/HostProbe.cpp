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

} // namespace HostProbe
