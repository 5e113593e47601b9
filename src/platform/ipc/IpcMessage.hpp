#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Result.hpp"
#include "platform/coding/Value.hpp"
#include "platform/Handle.hpp"

namespace tandrel {

using IpcValue = Value;
using SharedFd = std::shared_ptr<const UniqueFd>;

enum class IpcMessageKind { request, reply, error, event, hello };

const char* ipcMessageKindName(IpcMessageKind kind);

// One message: a CBOR map {"k", "id", "re", "t", "v"}. Descriptors travel beside it and
// are referenced from the value as {"$fd": index}.
struct IpcMessage {
    IpcMessageKind kind = IpcMessageKind::event;
    std::uint64_t id = 0;  // requests
    std::uint64_t re = 0;  // replies and errors: the request's id
    std::string type;      // the record type of the value
    IpcValue value;
    std::vector<SharedFd> fds;
};

// The message as text for the log: kind, type, ids, descriptor count and the value, cut short
// after a kilobyte.
std::string describe(const IpcMessage& message);

namespace ipcwire {

inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;
inline constexpr std::size_t kMaxDescriptors = 16;
inline constexpr std::size_t kMaxNestingDepth = 64;
// The kernel refuses a datagram larger than the sender's socket buffer, which unprivileged
// processes cannot raise above net.core.wmem_max; larger messages go out in fragments.
inline constexpr std::size_t kFragmentPayload = 60 * 1024;
inline constexpr std::size_t kMaxPacketSize = kFragmentPayload + 1;
inline constexpr std::uint8_t kMoreFragments = 0x01;

// The CBOR of the message; invalidInput when it cannot be coded or exceeds the limit.
Result<Bytes> encode(const IpcMessage& message);
// Decodes one reassembled message; protocolError for anything that is not a valid message.
// The descriptors become the message's.
Result<IpcMessage> decode(ByteView bytes, std::vector<UniqueFd> fds);

// Splits an encoded message into datagrams, each with its one-byte fragment header.
std::vector<Bytes> fragment(ByteView encoded);

// Collects the fragments of one message from consecutive datagrams.
class Reassembler {
public:
    // Adds one datagram. Returns the complete message bytes with their descriptors when the
    // datagram was the last fragment, nothing when more are to come.
    Result<std::optional<std::pair<Bytes, std::vector<UniqueFd>>>> add(Bytes datagram, std::vector<UniqueFd> fds);
    // Whether part of a message has arrived and the rest has not.
    bool inProgress() const { return inProgress_; }

private:
    Bytes buffer_;
    std::vector<UniqueFd> fds_;
    bool inProgress_ = false;
};

}  // namespace ipcwire
}  // namespace tandrel
