#pragma once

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

struct ConnectOptions {
    // Start the installed program when nothing answers, then wait this long for it.
    bool startOnDemand = true;
    std::chrono::milliseconds startTimeout{5000};
};

// Connects to a named service without blocking the caller; `done` runs once on an I/O thread.
void connectToService(std::string name, ServiceScope scope, ConnectOptions options,
                      std::function<void(Result<UniqueFd>)> done);

}  // namespace servicedir
}  // namespace tandrel
