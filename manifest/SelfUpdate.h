#pragma once

#include <QString>

// What the "[程序更新]" link does, from the latest version as shown and the own version text.
namespace SelfUpdate {

enum class Action
{
    NotKnownYet, // the manifest has not been read: say so
    UpToDate,    // the same version: say so
    Download,    // a greater version: hand its address to the download dialog
    Nothing,     // a smaller version (the shown text sorts before the own one): do nothing
};

// Versions compare as texts, by character code, never as numbers: "1.0.10" sorts before "1.0.9".
Action decide(const QString& latestShown, const QString& ownVersion);

QString notKnownNotice();
QString upToDateNotice();
// The manifest's address for the newer updater is empty or no http(s) address.
QString unusableAddressNotice(const QString& address);
// What to do once the newer updater has been saved.
QString savedNextStep();

} // namespace SelfUpdate
