#pragma once

#include <QString>

// Makes link a link to the folder target that the file system itself follows. QFile::link makes a
// shell shortcut on Windows, which nothing but Explorer follows; there a junction is made instead,
// and under Wine, which keeps links as links of the host, a host symbolic link. False when the
// system would not make one.
bool makeFolderLink(const QString& target, const QString& link);

// True while link still leads to the folder target (a file made in target shows through link), so
// that a link replaced by a copy of its folder is told apart.
bool linkLeadsTo(const QString& link, const QString& target);

// Removes the link itself, leaving what it leads to.
bool removeFolderLink(const QString& link);

// True when the test runs under Wine rather than on Windows itself.
bool runningUnderWine();
