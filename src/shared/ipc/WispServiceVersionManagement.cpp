/*
 * Compares the daemon version loaded for the current user with the one embedded in the installed
 * library, and replaces the loaded job when they differ. The ensure function swallows failures
 * from the load function, which takes the lock and runs the check until it has succeeded once. The
 * check works through the C service functions: register the bundle, query, boot out, register
 * again, query again. A process whose library was loaded from elsewhere leaves a mismatched daemon
 * in place. The lock, the success flag and the environment live in one shared state.
 */
#include "shared/ipc/WispServiceVersionManagement.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Error.hpp"
#include "platform/InstallLocation.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/coding/Text.hpp"
#include "platform/log/Logger.hpp"
#include "platform/servicemanager/ServiceManager.hpp"
#include "shared/ipc/WispServiceFunctions.h"
#include "tandrel/BuildInfo.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

using namespace std::chrono_literals;
using Management = WispServiceVersionManagement;

constexpr auto kPause = 250ms;
constexpr int kBootoutAttempts = 5;
// These come on top of the first query, so a version that stays unavailable is asked for 6 times,
// with 5 pauses adding up to 1250 ms.
constexpr int kFurtherVersionQueries = 5;
constexpr std::size_t kMaxServiceInfoSize = 64 * 1024;

// The flag is set only after a check returns normally. The environment stays empty until first
// needed, and both are read and written under the lock.
struct CheckState {
    std::mutex lock;  // held for a whole check, pauses included
    bool done = false;
    std::optional<Management::Environment> environment;
};

CheckState& state() {
    static NoDestructor<CheckState> s;
    return *s;
}

const Logger& logger() {
    static const Logger l(kLogSubsystem, "wispserviceversion");
    return l;
}

Error connectionRefused() { return posixError(ECONNREFUSED); }

Error genericUnknownError() { return TandrelError::unknown(); }

// Escapes byte by byte, so a space (0x20) becomes "%20" and a two-byte UTF-8 character becomes two
// escapes. The unsigned type matters: a negative char would index outside the digit table.
std::string fileURLText(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// These codes mean that the operation is still under way or should be tried later, so they are the
// ones worth waiting on before a retry.
bool isBusy(int code) { return code == EAGAIN || code == EINPROGRESS || code == EALREADY; }

// The version the installed library embeds for its daemon, or the failure to report.
std::string requiredVersion(const Management::Environment& env) {
    auto info = readPropertyListFile(Management::serviceInfoPath(env), kMaxServiceInfoSize);
    if (!info) {
        logger().error("Could not read tandreld's ServiceInfo.plist from disk, %s", info.error());
        Error e = connectionRefused();
        // Callers see the same ECONNREFUSED as for other failures of the check, with the read
        // error attached as the cause.
        e.setUnderlying(std::make_shared<const Error>(info.error()));
        throw e;
    }
    // Points into the parsed property list, so info must outlive it. It stays null when the root
    // is no dictionary or the key is absent, and both cases end in the same refusal.
    const std::string* version = nullptr;
    if (const auto* dict = info.value().get<PlistValue::Dictionary>()) {
        auto it = dict->find(ServiceDefinition::kVersionKey);
        if (it != dict->end()) version = it->second.get<std::string>();
    }
    if (!version) {
        logger().error("Could not find version in tandreld's ServiceInfo.plist");
        throw connectionRefused();
    }
    return *version;
}

// Makes at most 5 calls: the one before the loop and 4 inside it, as the counter drops from 5 to 0
// and throws at 0. Busy codes wait before the next call, while other POSIX errors retry at once. A
// code that is no POSIX number ends the loop immediately with the generic unknown error.
void bootoutWithPause(const std::function<void(std::chrono::milliseconds)>& pause) {
    int code = _tandrel_launch_bootout_user_service(Management::kServiceLabel);
    if (code == 0) return;
    for (int attemptsLeft = kBootoutAttempts;;) {
        if (!isPosixErrorNumber(code)) throw genericUnknownError();
        if (isBusy(code)) {
            pause(kPause);
        } else if (code == ESRCH) {
            // ESRCH means there is no such service, which is the state wanted, so it counts as
            // success.
            return;
        }
        if (--attemptsLeft == 0) throw posixError(code);
        code = _tandrel_launch_bootout_user_service(Management::kServiceLabel);
        if (code == 0) return;
    }
}

// Runs with the check lock held.
void runCheck(const Management::Environment& env) {
    auto bundle = Management::installedBundlePath(env);
    std::error_code ec;
    // The error_code overload does not throw for file-system errors, so a missing path and an
    // unreadable one both end in this refusal.
    if (!std::filesystem::is_directory(bundle, ec)) {
        logger().error("Tandrel.framework does not exist at its expected path of %s", env.installedFrameworksPath);
        throw connectionRefused();
    }
    // A plain text-prefix test, as the installed location is known only as text.
    bool runningFromInstalledLocation = env.loadedLibraryPath.string().starts_with(env.installedFrameworksPath);

    std::string required = requiredVersion(env);
    // A mismatch in the installed location means the files were replaced under a running process,
    // so the check stops. From another location it is only logged, and the installed version stays
    // the one to compare with.
    if (required != env.libraryVersion) {
        if (runningFromInstalledLocation) {
            logger().error("Tandrel.framework was changed while the process was running. Version on-disk does not "
                           "match loaded framework version");
            throw connectionRefused();
        }
        logger().error("Loaded framework version is running from path other than %s. Actual path is %s",
                       env.installedFrameworksPath, fileURLText(env.loadedLibraryPath));
    }

    // The manager is initialised and the bundle registered before the first query, so that the
    // query can find a service this bundle has just supplied.
    _tandrel_wisp_init_services();
    _tandrel_wisp_add_bundle(bundle.c_str());

    auto status = Management::loadedServiceVersionStatus(required);
    for (int i = 0; i < kFurtherVersionQueries && status == ServiceVersionStatus::unavailable; ++i) {
        status = Management::loadedServiceVersionStatus(required);
        if (status == ServiceVersionStatus::unavailable) env.pause(kPause);
    }
    if (status == ServiceVersionStatus::unavailable) {
        logger().error("Could not retrieve version of currently loaded tandreld job");
        throw connectionRefused();
    }
    if (status == ServiceVersionStatus::match) {
        logger().debug("Tandrel Wisp service loaded version matches required version");
        return;
    }
    // A library run from elsewhere must not boot out the daemon that belongs to the installed
    // copy, so the mismatch is accepted and the check counts as passed.
    if (!runningFromInstalledLocation) {
        logger().error("Allowing mismatched tandreld version. Ensure installed tandreld version at %s is compatible "
                       "with this version of Tandrel.",
                       env.installedFrameworksPath);
        return;
    }
    logger().debug("Tandrel Wisp service needs updating");
    logger().debug("Removing existing job definition");
    try {
        bootoutWithPause(env.pause);
    } catch (const Error& e) {
        // A failed removal does not end the check. The bundle is registered again anyway, and the
        // query below decides the outcome.
        logger().error("Removing existing job definition failed with error: %s", e);
    }
    _tandrel_wisp_add_bundle(bundle.c_str());
    logger().debug("Reloaded Wisp job definition");
    // Asked only once, without retries: unavailable and mismatch are both treated as failure here.
    if (Management::loadedServiceVersionStatus(required) != ServiceVersionStatus::match) {
        logger().error("Race detected reloading tandreld. Giving up");
        throw connectionRefused();
    }
}

// The caller must hold the state's lock, and the reference is valid only while it does, because
// the environment can be replaced under that lock.
const Management::Environment& currentEnvironment(CheckState& s) {
    if (!s.environment) s.environment = Management::defaultEnvironment();
    return *s.environment;
}

}  // namespace

Management::Environment Management::defaultEnvironment() {
    Environment env;
    env.installedFrameworksPath = InstallLocation::current().libDir.string();
    // Removes every final slash but leaves a lone "/" intact: "/opt/lib//" becomes "/opt/lib". A
    // slash left at the end could make the later prefix test fail.
    while (env.installedFrameworksPath.size() > 1 && env.installedFrameworksPath.back() == '/')
        env.installedFrameworksPath.pop_back();
    env.loadedLibraryPath = InstallLocation::loadedLibrary();
    env.libraryVersion = build::kVersion;
    env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return env;
}

void Management::setEnvironmentForTesting(std::optional<Environment> environment) {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.environment = std::move(environment);
    // Calling an empty std::function throws, so a missing pause is filled with the real sleep.
    if (s.environment && !s.environment->pause) s.environment->pause = defaultEnvironment().pause;
    s.done = false;
}

std::filesystem::path Management::installedBundlePath(const Environment& environment) {
    return std::filesystem::path(environment.installedFrameworksPath) / "tandrel";
}

std::filesystem::path Management::serviceInfoPath(const Environment& environment) {
    return installedBundlePath(environment) / "WispServices" / "tandreld.wisp" / "Contents" / "ServiceInfo.plist";
}

void Management::ensureCorrectServiceVersionLoaded() {
    try {
        loadCorrectServiceVersion();
    } catch (...) {
        // Whatever went wrong, the caller connects anyway.
        logger().error("Failed to load correct service version. Tandrel functionality may be extremely impaired");
    }
}

void Management::loadCorrectServiceVersion() {
    auto& s = state();
    // Held across the check, so concurrent callers wait and then find it done. The mutex is not
    // recursive, so a pause function must not call back into anything that takes this lock.
    std::lock_guard<std::mutex> g(s.lock);
    if (s.done) return;
    runCheck(currentEnvironment(s));
    // Skipped when the check throws, so the next call runs the whole check again.
    s.done = true;
}

// Tests equality, not order, so a loaded daemon newer than required is also a mismatch. Text that
// is not valid UTF-8 counts as unavailable, which leads to another query and not to a replacement.
ServiceVersionStatus Management::loadedServiceVersionStatus(const std::string& required) {
    char* answer = _tandrel_launch_version_for_user_service(kServiceLabel);
    if (!answer) return ServiceVersionStatus::unavailable;
    std::string version(answer);
    std::free(answer);
    if (!isValidUTF8(version)) return ServiceVersionStatus::unavailable;
    return version == required ? ServiceVersionStatus::match : ServiceVersionStatus::mismatch;
}

void Management::bootoutService() {
    std::function<void(std::chrono::milliseconds)> pause;
    {
        auto& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        // Copied under the lock and used after its release, so the retries do not block other
        // callers and a replaced environment cannot invalidate it.
        pause = currentEnvironment(s).pause;
    }
    bootoutWithPause(pause);
}

}  // namespace tandrel
