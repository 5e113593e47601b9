#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.hpp"

namespace tandrel {

inline constexpr const char* kIpcErrorDomain = "com.quorvel.dt.tandrel.ipc";

// What the IPC layer itself reports; peers' own errors travel in error replies instead.
enum class IpcErrorCode : std::int64_t {
    connectionInterrupted = 1,  // the peer went away or the socket broke
    connectionInvalid = 2,      // cancelled, refused, or the service could not be reached
    timedOut = 3,
    invalidInput = 4,  // a message that cannot be sent: not codable or larger than the limit
    protocolError = 5,  // the peer sent something that is no valid message
    peerRefused = 6,    // the peer is not allowed to talk to this service
    serviceRunning = 7,  // another instance holds the service's name
};

Error ipcError(IpcErrorCode code, std::string description = {});
bool isIpcError(const Error& error, IpcErrorCode code);

}  // namespace tandrel
