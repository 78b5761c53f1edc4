/*
 * Builds small game installations and localization packages, runs one operation on them, and
 * compares the outcome. prepare lays out the state before an operation, act performs it, and
 * makeOriginal builds the tree a restore is measured against. snapshot records an installation so
 * that sameInstallation can judge it and differences can describe it. The contents come from fixed
 * strings and seeds, so separately built installations can be compared byte by byte. runInChild
 * isolates a piece of work in a forked process and brings its text back through a pipe.
 */
#include "bench/CampaignSupport.h"

#include "tests/support/ZipMaker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace Campaign {

namespace {

namespace stdfs = std::filesystem;

bool put(const QString& install, const QString& relative, const QByteArray& bytes, unsigned mode = 0644)
{
    const QString path = install + u'/' + relative;
    std::error_code ec;
    // A file left read-only could refuse to be opened for writing, so an existing one gets the
    // owner's write bit first. The final mode is set after the content for the same reason, and ec
    // then holds the outcome of that last call alone.
    if (QFileInfo::exists(path))
        stdfs::permissions(path.toStdString(), stdfs::perms::owner_write, stdfs::perm_options::add, ec);
    if (!writeAll(path, bytes))
        return false;
    stdfs::permissions(path.toStdString(), static_cast<stdfs::perms>(mode), stdfs::perm_options::replace, ec);
    return !ec;
}

struct Member
{
    QString name;
    QByteArray content;
    int mode = 0644;
};

// The game ships every third of the assets the localization carries; the localization's own
// script is executable, and it replaces the game's executable script with a member of mode 644.
QList<Member> localization(int version)
{
    QList<Member> members;
    // Only the core library takes its seed from here: 1 in the first version, 1001 in the second.
    // Members with a plain seed are identical in both packages.
    const auto seed = [version](quint32 base) { return base + (version == 2 ? 1000u : 0u); };
    members.append({QStringLiteral("lib/TQCore.jar"), ZipMaker::textLikeBytes(4000, seed(1))});
    members.append({QStringLiteral("lib/natives.dat"), ZipMaker::textLikeBytes(500, 2)});
    members.append(
        {QStringLiteral("bin/start.sh"), "#!/bin/sh\nexec java -Duser.language=zh -jar lib/TQCore.jar\n"});
    members.append({QStringLiteral("bin/tqcn-fonts.sh"), "#!/bin/sh\nfc-cache -f fonts\n", 0755});
    for (int i = 0; i < 30; ++i) {
        // The next version changes a file it added and one it replaced, and leaves a replaced one out.
        if (version == 2 && i == 3)
            continue;
        // f5 is not among the game's files (5 is no multiple of 3), so it is the added one; f6 is
        // the replaced one. Their seeds go from 15 and 16 to 505 and 506, while the length 600 + i
        // stays the same, so the two versions differ in content and not in size.
        const bool changed = version == 2 && (i == 5 || i == 6);
        members.append({QStringLiteral("assets/%1/f%2.lang").arg(i % 5).arg(i),
                        ZipMaker::textLikeBytes(600 + i, (changed ? 500u : 10u) + quint32(i))});
    }
    members.append({QStringLiteral("lang/zh_CN/strings.txt"), ZipMaker::textLikeBytes(900, 3)});
    members.append({QStringLiteral("lang/zh_CN/extra/deep/glossary.txt"), ZipMaker::textLikeBytes(300, 4)});
    members.append({QStringLiteral("fonts/cjk.txt"), ZipMaker::textLikeBytes(200, 5)});
    if (version == 2)
        members.append({QStringLiteral("docs/zh_CN/readme.txt"), ZipMaker::textLikeBytes(250, 6)});
    return members;
}

bool writePackage(const QString& path, int version)
{
    ZipMaker zip;
    for (const Member& member : localization(version))
        zip.addFile(member.name, member.content, member.mode);
    return zip.write(path);
}

} // namespace

bool writePackages(const QString& folder, Packages* packages)
{
    const QString first = folder + QStringLiteral("/localization-1.zip");
    const QString second = folder + QStringLiteral("/localization-2.zip");
    // The paths are filled in before anything is written, so they are set even when the result is
    // false.
    packages->first = first.toStdString();
    packages->second = second.toStdString();
    return writePackage(first, 1) && writePackage(second, 2);
}

bool makeGame(const QString& install)
{
    bool ok =
        put(install, QStringLiteral("terraquill.exe"), "launcher", 0755) &&
        put(install, QStringLiteral("bin/start.sh"), "#!/bin/sh\nexec java -jar lib/TQCore.jar\n", 0755) &&
        put(install, QStringLiteral("lib/TQCore.jar"), "host core") &&
        put(install, QStringLiteral("lib/natives.dat"), "host natives", 0444) &&
        put(install, QStringLiteral("saves/world.dat"), "the player's world", 0600) &&
        QDir().mkpath(install + QStringLiteral("/tqcn"));
    // Yields the ten files f0, f3 and so on to f27. The folder is i % 5, as in the packages, so
    // that the localization lands on these same paths; updateGame names two of them, f9 in folder
    // 4 and f12 in folder 2.
    for (int i = 0; i < 30; i += 3)
        ok = ok && put(install, QStringLiteral("assets/%1/f%2.lang").arg(i % 5).arg(i),
                       "host " + QByteArray::number(i));
    return ok;
}

bool updateGame(const QString& install)
{
    // Needs the layout of makeGame: removing f12 fails if it is not there. The extra library is in
    // neither package, so it belongs to the game alone.
    return put(install, QStringLiteral("lib/TQCore.jar"), "host core, updated") &&
           put(install, QStringLiteral("assets/4/f9.lang"), "host 9, updated") &&
           put(install, QStringLiteral("lib/TQExtra.jar"), "host extra") &&
           QFile::remove(install + QStringLiteral("/assets/2/f12.lang"));
}

const char* operationName(Operation operation)
{
    switch (operation) {
    case Operation::Install:
        return "install";
    case Operation::Restore:
        return "restore";
    case Operation::InstallOver:
        return "install-over";
    case Operation::UpdateRestore:
        return "update-restore";
    case Operation::UpdateReinstall:
        // Leaves the switch so that the function ends in a return. act does the same with its
        // restore cases.
        break;
    }
    return "update-reinstall";
}

std::string workFolder(const QString& install)
{
    return (install + QStringLiteral("/tqcn")).toStdString();
}

bool prepare(Operation operation, const QString& install, const Packages& packages, std::string* log)
{
    if (!makeGame(install))
        return false;
    // A plain install starts from the untouched game. The other four operations need the first
    // package installed beforehand.
    if (operation == Operation::Install)
        return true;
    std::ostringstream out;
    // The installer is handed this stream for its log, so the stream is declared first and
    // outlives it. The text reaches *log only when the install itself fails; a failure in makeGame
    // or updateGame leaves *log as it was.
    tqcn_extract::StagedInstall installer(install.toStdString(), workFolder(install), out);
    if (installer.install(packages.first).result != Result::Installed) {
        *log = out.str();
        return false;
    }
    // The game's update must come after the install, so that it overwrites and deletes files the
    // localization has already replaced.
    if (operation == Operation::UpdateRestore || operation == Operation::UpdateReinstall)
        return updateGame(install);
    return true;
}

Outcome act(Operation operation, tqcn_extract::StagedInstall& installer, const Packages& packages)
{
    switch (operation) {
    case Operation::Install:
    case Operation::UpdateReinstall:
        return installer.install(packages.first);
    case Operation::InstallOver:
        return installer.install(packages.second);
    case Operation::Restore:
    case Operation::UpdateRestore:
        break;
    }
    return installer.restore();
}

bool makeOriginal(Operation operation, const QString& install)
{
    // Takes the same steps as prepare but without the install, so no localization file ever enters
    // this tree.
    if (!makeGame(install))
        return false;
    if (operation == Operation::UpdateRestore || operation == Operation::UpdateReinstall)
        return updateGame(install);
    return true;
}

Snapshot snapshot(const QString& install)
{
    Snapshot taken;
    taken.tree = installationTree(install);
    const stdfs::path root = install.toStdString();
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const stdfs::path relative = it->path().lexically_relative(root);
        // Compares the first path component only, so a folder called tqcn deeper down would still
        // be recorded. Switching off the recursion keeps the walk out of the whole working folder.
        if (*relative.begin() == "tqcn") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code statusError;
        // Does not follow symbolic links, so a link is not taken for a regular file and gets no
        // entry in modes.
        const stdfs::file_status status = it->symlink_status(statusError);
        if (!statusError && stdfs::is_regular_file(status))
            taken.modes.insert(QString::fromStdString(relative.generic_string()),
                               static_cast<unsigned>(status.permissions()) & 07777u);
    }
    // The index stays unset when the file cannot be opened, which keeps that case apart from an
    // empty index file.
    QFile index(install + QStringLiteral("/tqcn/backup/index"));
    if (index.open(QIODevice::ReadOnly))
        taken.index = index.readAll();
    return taken;
}

bool sameInstallation(const Snapshot& a, const Snapshot& b)
{
    // The backup index is left out on purpose of this test: two snapshots with different indexes
    // can still count as the same installation.
    return a.tree == b.tree && a.modes == b.modes;
}

QString differences(const Snapshot& now, const Snapshot& expected, int limit)
{
    // Collects the paths of both trees, since a missing file appears only in expected and an extra
    // one only in now. Sorting then gives the report a fixed order, which a QSet does not have.
    QSet<QString> paths;
    for (auto it = now.tree.keyBegin(); it != now.tree.keyEnd(); ++it)
        paths.insert(*it);
    for (auto it = expected.tree.keyBegin(); it != expected.tree.keyEnd(); ++it)
        paths.insert(*it);
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    QStringList found;
    for (const QString& path : sorted) {
        // Each path is reported once, with the first difference that applies, so a mode is
        // compared only where the content agrees. Modes print in octal, as in "mode 644 not 755".
        // A path without a recorded mode reads as 0.
        if (!now.tree.contains(path))
            found << path + QStringLiteral(" missing");
        else if (!expected.tree.contains(path))
            found << path + QStringLiteral(" extra");
        else if (now.tree.value(path) != expected.tree.value(path))
            found << path + QStringLiteral(" content");
        else if (now.modes.value(path) != expected.modes.value(path))
            found << QStringLiteral("%1 mode %2 not %3")
                         .arg(path)
                         .arg(now.modes.value(path), 0, 8)
                         .arg(expected.modes.value(path), 0, 8);
    }
    const qsizetype all = found.size();
    // With a limit of 3 and five differences, the report shows three and then "2 more".
    if (all > limit) {
        found = found.mid(0, limit);
        found << QStringLiteral("%1 more").arg(all - limit);
    }
    return found.join(QStringLiteral(", "));
}

QStringList leftovers(const QString& install)
{
    QStringList left;
    for (const char* name : {"journal", "staging", "aside"}) {
        if (QFileInfo::exists(install + QStringLiteral("/tqcn/") + QLatin1String(name)))
            left << QLatin1String(name);
    }
    return left;
}

bool copyFolder(const QString& from, const QString& to)
{
    std::error_code ec;
    // Links are copied as links, not as what they point to. No overwrite option is given, so a
    // file that already exists at the target makes the copy fail.
    stdfs::copy(from.toStdString(), to.toStdString(),
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, ec);
    return !ec;
}

void removeFolder(const QString& folder)
{
    std::error_code ec;
    // A folder that does not exist is no error here, and other errors are dropped, so the caller
    // does not learn whether anything remains.
    stdfs::remove_all(folder.toStdString(), ec);
}

ChildEnd runInChild(const std::function<std::string()>& work, int limitSeconds)
{
    // The child works on a copy of this process's memory. What work changes in captured variables
    // is lost, and only the string it returns comes back.
    ChildEnd end;
    int channel[2];
    if (::pipe(channel) != 0) {
        end.exitCode = -1;
        return end;
    }
    // Empties the buffers before the fork. Text still pending would exist in both processes and
    // could appear twice if work flushed these streams.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string output = work();
        std::size_t sent = 0;
        // A pipe may accept fewer bytes than offered, so the loop continues from where the last
        // write stopped.
        while (sent < output.size()) {
            const ssize_t written = ::write(channel[1], output.data() + sent, output.size() - sent);
            if (written <= 0)
                break;
            sent += static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    char buffer[4096];
    // Reads until end of file, which comes once no process holds the write end; that is why the
    // parent has just closed its own copy. Reading before waiting also matters: a child with more
    // output than the pipe holds would otherwise block forever. After a failed fork the loop is
    // skipped.
    for (bool open = child > 0; open;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            // Tells this kill apart from a SIGKILL that work brought on itself, since signal is
            // the same in both cases. Output received so far is kept.
            end.timedOut = true;
            break;
        }
        pollfd waiting{channel[0], POLLIN, 0};
        // Waits in slices of at most 200 ms: with 5 s left it waits 200 ms, with 120 ms left 120
        // ms. A slice without data only leads back to the deadline check.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got > 0)
            end.output.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            open = false;
    }
    ::close(channel[0]);
    int status = 0;
    // Also reaps the child, which would otherwise remain as a zombie. An exitCode of -1 means that
    // the pipe, the fork or the wait failed.
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        end.exitCode = -1;
        return end;
    }
    // exitCode keeps its default of 0 when a signal ended the child, so a caller must look at
    // signal before reading 0 as success.
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    else
        end.exitCode = WEXITSTATUS(status);
    return end;
}

} // namespace Campaign
