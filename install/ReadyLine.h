#pragma once

#include <QString>
#include <QtGlobal>

// What the update dialog says below its download button while it waits for a click: what the
// click would do now, with what is already known of the package.
namespace ReadyLine {

struct Facts
{
    bool manifestRead = false;
    bool serverUnreachable = false;
    QString version;               // the localization version the manifest offers
    qint64 packageSize = -1;       // the package's size on the server; -1 while not known
    bool packageHere = false;      // a package of that version lies in its version folder already
    qint64 keptBytes = 0;          // what an interrupted download of it kept
    bool latestInstalled = false;  // the installed core library is the one this version installs
    bool serverPackageBad = false; // the server's package was found unusable, and has not changed since
};

QString text(const Facts& facts);

} // namespace ReadyLine
