#pragma once

#include <QString>

namespace AppInfo {

// The fixed part of the main window's caption and the title of untitled message boxes.
QString programTitle();

// Major, minor and revision in decimal without leading zeros: "1.0.3".
QString ownVersionText();

// The host application's official web site.
QString officialSiteAddress();

// Support chat group named in the refusal message.
QString supportGroupNumber();

// The localization team's homepage, as the main window shows it.
QString homepage();

// Registers the program's name (programTitle) and version with the application object, once, at
// start: the lower layers take message-box titles and the download user agent from there.
void identifyApplication();

} // namespace AppInfo
