#include "tests/support/StandInExtractor.h"

#include "tests/support/FileTree.h"

#include <QFile>

namespace {
const char kStepsVariable[] = "TQCN_STAND_IN_STEPS";
}

StandInExtractor::StandInExtractor(QString extractorFile, QString stepsFile)
    : m_extractorFile(std::move(extractorFile)), m_stepsFile(std::move(stepsFile))
{}

StandInExtractor::~StandInExtractor()
{
    qunsetenv(kStepsVariable);
}

bool StandInExtractor::moveRealAside(const QString& realFile)
{
    QFile::remove(realFile);
    return QFile::rename(m_extractorFile, realFile);
}

bool StandInExtractor::install(const QStringList& steps)
{
    QFile::remove(m_extractorFile);
    if (!QFile::copy(QStringLiteral(TQCN_STAND_IN_EXTRACTOR), m_extractorFile) ||
        !writeAll(m_stepsFile, steps.join(u'\n').toUtf8() + '\n'))
        return false;
    QFile::setPermissions(m_extractorFile, QFile::permissions(m_extractorFile) | QFileDevice::ExeOwner);
    return qputenv(kStepsVariable, QFile::encodeName(m_stepsFile));
}
