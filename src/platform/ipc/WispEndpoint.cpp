/*
 * Carries endpoints inside messages as indexes into a descriptor table. The innermost scope open
 * on the current thread, found through a thread-local pointer, gives access to that table:
 * encoding adds to it and writes the index, decoding looks the index up. Scopes nest, so they must
 * end on the thread that opened them, innermost first.
 */
#include "platform/ipc/WispEndpoint.hpp"

namespace tandrel {

namespace {
thread_local IpcEncodingScope* tlsEncoding = nullptr;
thread_local IpcDecodingScope* tlsDecoding = nullptr;
}  // namespace

IpcEncodingScope::IpcEncodingScope() : outer_(tlsEncoding) { tlsEncoding = this; }
IpcEncodingScope::~IpcEncodingScope() { tlsEncoding = outer_; }
IpcEncodingScope* IpcEncodingScope::current() { return tlsEncoding; }

IpcValue IpcEncodingScope::add(SharedFd fd) {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
        // Compares the shared pointers, so copies of one endpoint share a slot: adding A, B, A
        // yields 0, 1, 0.
        if (fds_[i] == fd) return IpcValue{{kFdReferenceKey, i}};
    }
    fds_.push_back(std::move(fd));
    return IpcValue{{kFdReferenceKey, fds_.size() - 1}};
}

// Holds a reference to the vector, which must outlive the scope.
IpcDecodingScope::IpcDecodingScope(const std::vector<SharedFd>& fds) : fds_(fds), outer_(tlsDecoding) {
    tlsDecoding = this;
}
IpcDecodingScope::~IpcDecodingScope() { tlsDecoding = outer_; }
IpcDecodingScope* IpcDecodingScope::current() { return tlsDecoding; }

std::optional<SharedFd> IpcDecodingScope::resolve(const IpcValue& reference) const {
    if (!reference.is_object() || reference.size() != 1) return std::nullopt;
    auto it = reference.find(kFdReferenceKey);
    if (it == reference.end() || !it->is_number_unsigned()) return std::nullopt;
    auto index = it->get<std::uint64_t>();
    // With two descriptors, index 1 resolves and 2 is refused.
    if (index >= fds_.size()) return std::nullopt;
    return fds_[index];
}

void Coding<WispEndpoint>::encode(Encoder& e, const WispEndpoint& endpoint) {
    auto* scope = IpcEncodingScope::current();
    if (!scope) throw EncodingError("An IPC endpoint can be coded only into an IPC message.");
    // Checked before add, so a refused endpoint leaves no entry in the table.
    if (!endpoint.isValid()) throw EncodingError("The IPC endpoint is not valid.");
    e.value() = scope->add(endpoint.fd());
}

WispEndpoint Coding<WispEndpoint>::decode(const Decoder& d) {
    auto* scope = IpcDecodingScope::current();
    if (!scope) d.fail(DecodingError::Kind::dataCorrupted, "An IPC endpoint can be decoded only from an IPC message.");
    auto fd = scope->resolve(d.value());
    if (!fd) d.fail(DecodingError::Kind::dataCorrupted, "Invalid IPC endpoint reference.");
    return WispEndpoint(*fd);
}

}  // namespace tandrel
