/*
 * Lists, reads and writes files for tests that compare a folder before and after a step.
 * installationTree() builds on filesBelow() and tells folders from files by the trailing slash
 * that it puts on folder names.
 */
#include "tests/support/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    const QDir dir(folder);
    for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        files << info.fileName() + (info.isDir() ? QStringLiteral("/") : QString());
        if (info.isDir()) {
            // The inner call returns paths relative to its own folder, so this folder's name is
            // put in front at each level: "c" becomes "b/c", then "a/b/c".
            for (const QString& inner : filesBelow(info.filePath()))
                files << info.fileName() + u'/' + inner;
        }
    }
    // Sorting each level is not enough, since "a.txt" belongs before "a/" and "a/b" ('.' is lower
    // than '/').
    files.sort();
    return files;
}

InstallationTree installationTree(const QString& folder)
{
    InstallationTree tree;
    for (const QString& entry : filesBelow(folder)) {
        // Matches the folder "tqcn/" itself and all below it, but not a file such as "tqcn.txt".
        if (entry.startsWith(QStringLiteral("tqcn/")))
            continue;
        QFile file(folder + u'/' + entry);
        tree.insert(entry, entry.endsWith(u'/') || !file.open(QIODevice::ReadOnly) ? QByteArray("<folder>")
                                                                                   : file.readAll());
    }
    return tree;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    // The result is not looked at: if the folders could not be made, opening the file fails and
    // reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
