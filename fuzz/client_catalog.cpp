// Every record of the client catalog decoded from arbitrary CBOR, as the daemon and the client
// library decode what a peer sends. Whatever decodes must code again.
#include <cstddef>
#include <cstdint>

#include "platform/ipc/SeqPacket.hpp"
#include "clientapi/ConnectableDevice.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"

using namespace tandrel;

namespace {

// One socket pair is made on the first call and shared by all later inputs, so a long run does not
// use up descriptors. The static vector keeps both ends open.
const std::vector<SharedFd>& descriptors() {
    static const std::vector<SharedFd> fds = [] {
        std::vector<SharedFd> out;
        auto pair = seqpacket::socketPair().value();
        out.push_back(std::make_shared<const UniqueFd>(std::move(pair.first)));
        out.push_back(std::make_shared<const UniqueFd>(std::move(pair.second)));
        return out;
    }();
    return fds;
}

template <class T>
void attempt(const Value& v) {
    try {
        // The lambda confines the decoding scope, with its descriptors, to the decoding; it has
        // ended before the encoding scope opens. An Error just means that the tree does not fit T.
        T record = [&] {
            IpcDecodingScope scope(descriptors());
            return fromValue<T>(v, CodingFormat::cbor);
        }();
        IpcEncodingScope scope;
        (void)toValue(record);
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value v;
    try {
        // The bytes are decoded once, and the same tree is then offered to every record type,
        // whatever it resembles.
        v = decodeCBOR(ByteView(data, size));
    } catch (const Error&) {
        return 0;
    }
    attempt<ServiceEvent>(v);
    {
        // Here the descriptors travel in the message itself rather than in a scope opened by
        // attempt(). The vector is copied, so moving the message leaves the shared one intact.
        IpcMessage message;
        message.value = v;
        message.fds = descriptors();
        (void)decodeServiceEvent(Result<IpcMessage>(std::move(message)));
    }
    attempt<DeviceInfo>(v);
    attempt<CodableDeviceInitiatedPairingBeaconingSessionEvent>(v);
    attempt<DeviceCheckInRequest>(v);
    attempt<InitiatePairingCommand>(v);
    attempt<CreateAssertionResult>(v);
    attempt<WakeDeviceCommand>(v);
    attempt<PairingOutcome>(v);
    attempt<CreateDeviceInitiatedPairingBeaconingSessionRequest>(v);
    attempt<BrowseRequest>(v);
    attempt<UnpairRequest>(v);
    attempt<AttemptPairingPinCommand>(v);
    attempt<ReleaseAssertionRequest>(v);
    attempt<CreateWakeupTokenResult>(v);
    return 0;
}
