#pragma once

#include <QString>
#include <QStringList>

// Puts the stand-in extractor program (tests/support/stand_in) in the place of the extractor, with
// the steps it is to take (see there). The steps are passed through the environment, which the
// updater hands on to the extractor, and removed from it again when this goes.
class StandInExtractor
{
public:
    // stepsFile: where the steps are written, outside the installation (a test's scratch folder).
    StandInExtractor(QString extractorFile, QString stepsFile);
    ~StandInExtractor();
    StandInExtractor(const StandInExtractor&) = delete;
    StandInExtractor& operator=(const StandInExtractor&) = delete;

    // Moves the extractor that is in place to realFile, for a "run" step.
    bool moveRealAside(const QString& realFile);
    bool install(const QStringList& steps);

    // Starts the stand-in program on its own, detached (not a child of this process, as another
    // program would be), with the steps written to stepsFile.
    static bool startDetached(const QString& stepsFile, const QStringList& steps);

private:
    QString m_extractorFile;
    QString m_stepsFile;
};
