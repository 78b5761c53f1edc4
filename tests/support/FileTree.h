#pragma once

#include <QByteArray>
#include <QMap>
#include <QStringList>

// Every file and folder below folder, relative to it and sorted; folders end in "/" and hidden
// entries are included. Tests compare these lists to see exactly what a step wrote or removed.
QStringList filesBelow(const QString& folder);

// An installation as its player sees it: every file and folder outside the working folder "tqcn/",
// files with their content, folders as "<folder>". Equal trees mean byte-for-byte equal installations.
using InstallationTree = QMap<QString, QByteArray>;
InstallationTree installationTree(const QString& folder);

// The whole content of a file, empty when it cannot be read.
QByteArray readAll(const QString& path);

// Writes a file whole, making its folders first.
bool writeAll(const QString& path, const QByteArray& bytes);
