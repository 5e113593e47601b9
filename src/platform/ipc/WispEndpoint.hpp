#pragma once

#include <optional>
#include <vector>

#include "platform/coding/Coding.hpp"
#include "platform/ipc/IpcMessage.hpp"

namespace tandrel {

// The capability to connect to an anonymous listener: one end of the listener's socket pair.
// Copies share the descriptor; it travels inside messages as {"$fd": index}.
class WispEndpoint {
public:
    WispEndpoint() = default;
    explicit WispEndpoint(SharedFd fd) : fd_(std::move(fd)) {}

    const SharedFd& fd() const { return fd_; }
    bool isValid() const { return fd_ && *fd_; }

private:
    SharedFd fd_;
};

// Descriptors are not values: while a scope is open on a thread, coding an endpoint there
// adds its descriptor to the message being built (encoding) or takes it from the message
// being read (decoding). Outside a scope an endpoint cannot be coded at all.
class IpcEncodingScope {
public:
    IpcEncodingScope();
    ~IpcEncodingScope();
    IpcEncodingScope(const IpcEncodingScope&) = delete;
    IpcEncodingScope& operator=(const IpcEncodingScope&) = delete;

    static IpcEncodingScope* current();
    // The reference {"$fd": index} for a descriptor of the message.
    IpcValue add(SharedFd fd);
    std::vector<SharedFd> take() { return std::move(fds_); }

private:
    std::vector<SharedFd> fds_;
    IpcEncodingScope* outer_;
};

class IpcDecodingScope {
public:
    explicit IpcDecodingScope(const std::vector<SharedFd>& fds);
    ~IpcDecodingScope();
    IpcDecodingScope(const IpcDecodingScope&) = delete;
    IpcDecodingScope& operator=(const IpcDecodingScope&) = delete;

    static IpcDecodingScope* current();
    // The descriptor a reference names; absent for anything that is no valid reference.
    std::optional<SharedFd> resolve(const IpcValue& reference) const;

private:
    const std::vector<SharedFd>& fds_;
    IpcDecodingScope* outer_;
};

inline constexpr const char* kFdReferenceKey = "$fd";

// An endpoint inside a coded record; only the IPC coder (inside a scope) can carry one.
template <>
struct Coding<WispEndpoint> {
    static void encode(Encoder& e, const WispEndpoint& endpoint);
    static WispEndpoint decode(const Decoder& d);
};

}  // namespace tandrel
