/*
 * Builds the errors of the IPC layer and recognises them again. The enum value itself becomes the
 * error's code within kIpcErrorDomain, and an empty description is replaced by a fixed sentence
 * for that code.
 */
#include "platform/ipc/IpcError.hpp"

namespace tandrel {

namespace {

const char* defaultDescription(IpcErrorCode code) {
    switch (code) {
        case IpcErrorCode::connectionInterrupted: return "The IPC connection was interrupted.";
        case IpcErrorCode::connectionInvalid: return "The IPC connection is invalid.";
        case IpcErrorCode::timedOut: return "The IPC request timed out.";
        case IpcErrorCode::invalidInput: return "The IPC message cannot be sent.";
        case IpcErrorCode::protocolError: return "The IPC peer sent a malformed message.";
        case IpcErrorCode::peerRefused: return "The IPC peer is not allowed to connect.";
        case IpcErrorCode::serviceRunning: return "The service is already running.";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "IPC error.";
}

}  // namespace

Error ipcError(IpcErrorCode code, std::string description) {
    if (description.empty()) description = defaultDescription(code);
    return Error(kIpcErrorDomain, static_cast<std::int64_t>(code), std::move(description));
}

bool isIpcError(const Error& error, IpcErrorCode code) {
    // The domain must match too, because another domain may use the same number.
    return error.domain() == kIpcErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

}  // namespace tandrel
