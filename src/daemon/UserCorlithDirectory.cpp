/*
 * Settles where the current user's data lives: a helper service is asked over IPC for the
 * protected folder, then a subdirectory named after the user id is opened or created in it,
 * checked and given mode 0700. The path is returned only after the type, owner and mode steps have
 * all succeeded.
 */
#include "daemon/UserCorlithDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Handle.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "shared/ServiceNames.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "tandreld");
    return l;
}

// Blocks the calling thread for the answer, with the deadline handed to the send. The connection
// serves this one request and is cancelled before decoding, so an error answer does not leave it
// open.
Result<std::filesystem::path> askHelper(std::chrono::milliseconds deadline) {
    auto connection = SystemWispConnection::privilegedServiceConnection(MachServiceNames::corlithHelperService, nullptr);
    connection->activate();
    auto answer = connection->sendSynchronously(
        encodeForIpc(CreateWritableCorlithLocationRequest{}, CreateWritableCorlithLocationRequest::recordType), deadline);
    connection->cancel();
    auto reply = clientmessaging::decodeAnswer<CreateWritableCorlithLocationResponse>(answer);
    if (!reply) return reply.error();
    return std::filesystem::path(reply.value().protectedURL);
}

Error notADirectory() { return TandrelError::dataCorrupted("Per-user sub directory is not a directory"); }

}  // namespace

Result<std::filesystem::path> settleUserCorlithDirectory(const std::filesystem::path& protectedURL) {
    const uid_t uid = ::getuid();
    // User id 501 gives "user_501", so each user has a separate directory in the shared folder.
    const std::string name = "user_" + std::to_string(uid);
    const auto location = protectedURL / name;
    log().debug("Creating per-user corlithed location at %s if required", location.string());

    // Every check acts on an opened descriptor, and no link is followed: the shared folder is
    // writable by everyone.
    UniqueFd parent(::open(protectedURL.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return posixError(errno);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(::openat(parent.get(), name.c_str(), flags));
    bool created = false;
    // errno must be read right after openat, before another call can change it. Only a missing
    // entry leads to creation; a file, a link or a refused access falls through to the error
    // return below.
    if (!dir && errno == ENOENT) {
        log().info("Creating per-user data corlithed directory");
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return posixError(errno);
        dir.reset(::openat(parent.get(), name.c_str(), flags));
        created = true;
    }
    if (!dir) return errno == ENOTDIR || errno == ELOOP ? notADirectory() : posixError(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        return TandrelError::dataCorrupted("Unable to read attributes for corlithed subdirectory");
    }
    if (!S_ISDIR(st.st_mode)) return notADirectory();
    // The owner is checked before the mode is changed, and both steps use the same descriptor, so
    // the directory that was checked is the one altered even if its name is pointed elsewhere
    // meanwhile.
    if (st.st_uid != uid) {
        log().fault("Per-user corlithed location has unexpected owning uid. Expected %u, actual: %u. Aborting",
                    static_cast<unsigned>(::geteuid()), static_cast<unsigned>(st.st_uid));
        return TandrelError::dataCorrupted("Invalid owner for per-user sub directory");
    }
    // A new directory needs this too: its creation mode passed through the umask.
    if (!created) log().info("Fixing permissions on per-user corlithed location");
    // With a umask of 0277, mkdirat would leave 0500 and the owner could not write; an existing
    // directory at 0755 is narrowed. Both end at 0700.
    if (::fchmod(dir.get(), 0700) != 0) return posixError(errno);
    return location;
}

// The deadline covers the helper's answer only; the directory work that follows has no time limit.
Result<std::filesystem::path> prepareUserCorlithDirectory(std::chrono::milliseconds helperDeadline) {
    auto protectedURL = askHelper(helperDeadline);
    if (!protectedURL) return protectedURL.error();
    return settleUserCorlithDirectory(protectedURL.value());
}

}  // namespace tandrel
