#pragma once

#include <QString>

// The decisions of the localization update, apart from the dialog that shows them.
namespace UpdateSteps {

enum class Question
{
    None,      // the host build is older: install without asking
    SameBuild, // the builds are equal: ask whether to install anyway
    HostNewer, // the host is newer than the localization: ask, with a backup reminder
};

// Limits of a package download: no package is larger, and a transfer slower than the floor
// over the window counts as stalled (and is retried like one).
inline constexpr qint64 packageSizeLimit = 4LL * 1024 * 1024 * 1024;
inline constexpr qint64 packageSpeedFloor = 1024;
inline constexpr int packageSlowWindowMs = 60000;
// Transient faults of a package download are retried this often, resuming each time.
inline constexpr int packageRetries = 3;
// How long a click waits for the host version to be read anew after the host's files changed.
inline constexpr int hostProbeWaitMs = 15000;

// Keeps a package that cannot be used beside it, under a name that no later step takes for a
// package ("<package>.<why>"), so that it is not offered again. The name kept, or empty when the
// package could not be moved.
QString setAsidePackage(const QString& package, const QString& why);

// Builds compare as texts by character code, never as numbers ("9" is greater than "10").
Question questionFor(const QString& manifestBuild, const QString& hostBuild);

QString questionText(Question question);
QString questionTitle();

// The manifest's version and build become folder, file and address parts, so they must be
// plain names: not empty, no separators, no "." or "..", no control characters, no trailing dot or
// blank, and no Windows device name (CON, NUL, COM1, ...) with or without an extension.
bool isPlainName(const QString& text);

// A version names a folder in the working folder beside the updater's own files and the install
// bookkeeping: it must be a plain name that is none of theirs (in any case, nor one of them
// followed by a dot and more, like their part files).
bool isVersionName(const QString& text);

// Why a mirror button cannot open its address: the manifest has not been read (while the update
// server keeps failing, the refusal says so and names the homepage and the QQ group instead of asking
// the player to wait), it gives no address, or one that is no http(s) address. Empty when the address
// can go to the browser.
QString mirrorRefusal(bool manifestRead, bool serverUnreachable, const QString& address);

// Hexadecimal digests name the same bytes whatever the case of their letters; an empty one
// matches nothing.
bool digestsMatch(const QString& computed, const QString& expected);

// What follows a package whose digest is not the update record's. The first time, the package
// is downloaded once more from scratch; when the fresh one has the same digest again, the server's
// package and its record disagree (the player's file is fine); two different wrong digests mean
// something on the way changes the file.
enum class Mismatch
{
    DownloadAgain,
    ServerDisagrees,
    DownloadsDiffer,
};
// earlierDigest: the wrong digest of the package checked before in this attempt, or empty.
Mismatch afterMismatch(const QString& earlierDigest, const QString& digest);

} // namespace UpdateSteps
