/*
 * Turns the check-in request and the beaconing event into keyed fields and back. The request is
 * written field by field, while the event leaves the choice of case to the shared case coder and
 * adds just the field coding of its failure case. A decoded event can then be converted into the
 * client's own event type. Each encode and its decode must use the same keys.
 */
#include "shared/clientmessages/DaemonRequests.hpp"

#include "platform/coding/ErrorCoding.hpp"
#include "shared/controlchannel/CaseCoding.hpp"

namespace tandrel {

void DeviceCheckInRequest::encode(Encoder& e) const {
    e.encode("expectedConnectionState", expectedConnectionState);
    e.encode("expectedAuthState", expectedAuthState);
    e.encodeIfPresent("expectedUntrustedDeviceInfo", expectedUntrustedDeviceInfo);
}

DeviceCheckInRequest DeviceCheckInRequest::decode(const Decoder& d) {
    // Decoded into locals first, because the arguments of the constructor call below have no fixed
    // evaluation order.
    auto connection = d.decode<ConnectionState>("expectedConnectionState");
    auto auth = d.decode<AuthenticationState>("expectedAuthState");
    return DeviceCheckInRequest(std::move(connection), std::move(auth),
                                d.decodeIfPresent<BCYDeviceInfo>("expectedUntrustedDeviceInfo"));
}

using BeaconingEvent = CodableDeviceInitiatedPairingBeaconingSessionEvent;

void BeaconingEvent::failure::encodeFields(Encoder& e) const { e.encode("error", error); }
BeaconingEvent::failure BeaconingEvent::failure::decodeFields(const Decoder& d) { return {d.decode<Error>("error")}; }

void BeaconingEvent::encode(Encoder& e) const { detail::encodeCases(e, value); }
BeaconingEvent BeaconingEvent::decode(const Decoder& d) { return detail::decodeCases<Value>(d); }

std::optional<DeviceInitiatedPairingBeaconingSessionEvent> DeviceInitiatedPairingBeaconingSessionEvent::fromCodable(
    const BeaconingEvent& codable) {
    using Out = DeviceInitiatedPairingBeaconingSessionEvent;
    if (auto s = codable.as<BeaconingEvent::show>()) return Out(Out::show{s->pin, s->sendingDevice});
    if (auto f = codable.as<BeaconingEvent::failure>()) return Out(Out::failure{f->error});
    if (codable.as<BeaconingEvent::success>()) return Out(Out::success{});
    // Reached for `empty`; a case added to the coded variant without a line above would also end
    // up here.
    return std::nullopt;
}

}  // namespace tandrel
