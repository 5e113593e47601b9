#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Result.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

// Per-user services live in the user's runtime directory and talk only to that user;
// privileged services live in the system runtime directory and serve everyone.
enum class ServiceScope { perUser, privileged };

namespace servicedir {

inline constexpr const char* kSystemRuntimeDirVariable = "TANDREL_SYSTEM_RUNTIME_DIR";
inline constexpr const char* kServiceDirsVariable = "TANDREL_SERVICE_DIRS";

// Service names become file names: letters, digits, '.', '_' and '-' only.
bool isValidServiceName(std::string_view name);

// $XDG_RUNTIME_DIR/tandrel (0700, ours), else /tmp/tandrel-<uid> after checking that it is a
// directory of ours that nobody else can enter. Privileged: /run/tandrel or the override.
// Created when missing.
Result<std::string> runtimeDirectory(ServiceScope scope);
Result<std::string> socketPath(std::string_view name, ServiceScope scope);

// The listening socket the service manager passed for this service (sd_listen_fds),
// matched by its name, or the only one passed when it has none.
std::optional<UniqueFd> activatedSocket(std::string_view name);

// The program that provides a per-user service, from its "<name>.service" description
// ("Program=/absolute/path") in the installed service folder or $TANDREL_SERVICE_DIRS.
std::optional<std::string> installedProgram(std::string_view name);

// Why instances of a service ended before they served, kept beside its socket (the last few, each
// with its pid and when), so that every client that reached one hears it, not only the one that
// started it. The instance that holds the service writes; the first that serves clears them.
void recordStartFailure(const std::string& socketPath, const std::string& reason);
// The latest reason recorded at or after `since` by `pid`, or by any instance when `pid` is 0.
std::optional<std::string> recordedStartFailure(const std::string& socketPath, pid_t pid,
                                                std::chrono::steady_clock::time_point since);
void forgetStartFailures(const std::string& socketPath);

struct ConnectOptions {
    // Start the installed program when nothing answers, then wait this long for it.
    bool startOnDemand = true;
    std::chrono::milliseconds startTimeout{5000};
    // Looking again for the service after a connection to this instance, made no earlier than
    // `lostInstanceSince`, ended before it answered: the reason the instance recorded for ending
    // before it served, if it did, is the answer.
    pid_t lostInstance = 0;
    std::chrono::steady_clock::time_point lostInstanceSince{};
};

// Connects to a named service without blocking the caller; `done` runs once on an I/O thread.
void connectToService(std::string name, ServiceScope scope, ConnectOptions options,
                      std::function<void(Result<UniqueFd>)> done);

}  // namespace servicedir
}  // namespace tandrel
