#pragma once

#include "platform/ZipDirectory.h"
#include "platform/ZipPatchDownload.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Which bytes of a new localization package the packages downloaded before already hold: a
// member with the same name, CRC-32, sizes, method and flags has the same compressed bytes, so
// they are copied, and only the rest (local headers, changed and new members, the directory)
// comes from the server.
class DeltaPlan
{
public:
    // The earlier packages in the working folder ("<version>/<build>.zip"), the target excepted.
    static QStringList earlierPackages(const QString& workingFolder, const QString& target);

    // Reads the directories of the packages; one that does not read cleanly is left out, and
    // notes (for the log) say why.
    void addPackages(const QStringList& packages, QStringList* notes);
    int packageCount() const { return m_packages; }
    bool isEmpty() const { return m_members.isEmpty(); }

    // The pieces of the new package (by its directory) that the earlier ones hold.
    QList<LocalPiece> pieces(const ZipDirectory::Archive& remote) const;

private:
    struct Source
    {
        QString file;
        quint64 dataOffset = 0;
        quint64 headerSize = 0;
    };
    static QByteArray keyOf(const ZipDirectory::Member& member);

    QHash<QByteArray, Source> m_members;
    int m_packages = 0;
};
