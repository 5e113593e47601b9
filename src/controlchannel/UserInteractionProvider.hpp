#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controlchannel/ControlChannelConnectionState.hpp"
#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/plist/PlistValue.hpp"

namespace tandrel {

class ControlChannelConnection;

// Shows PINs and asks the device's user for consent; supplied by the daemon.
class UserInteractionProvider {
public:
    virtual ~UserInteractionProvider() = default;

    // An error when the PIN cannot be shown.
    virtual std::optional<Error> show(const std::string& pin, const std::optional<std::string>& sendingHost,
                                      const std::shared_ptr<ControlChannelConnection>& connection) = 0;
    virtual void hidePin(const std::shared_ptr<ControlChannelConnection>& connection) = 0;
    // The completion may run several times with promptingUserForConsent, then once with a
    // terminal outcome.
    virtual void collectConsentForPinlessPairing(const std::optional<std::string>& hostName,
                                                 const std::optional<PlistValue::Dictionary>& hostPairingOptions,
                                                 const std::optional<Bytes>& hostChallenge,
                                                 std::function<void(PairingConsentCollectionOutcome)> completion) = 0;
    virtual void cancelConsentCollection() = 0;
    // The platform shows the PIN itself; show and hidePin are then not called.
    virtual bool shouldUseOSProvidedPinUI() const = 0;
};

}  // namespace tandrel
