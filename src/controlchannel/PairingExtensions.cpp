/*
 * Supplies helpers for pairing: the shared default PIN, opening a named stream, identity errors
 * and a blocking query for identities. Failures of the stream and the query are thrown, not
 * returned as a Result. getIdentities turns the presence client's callback into a plain return
 * value by parking the caller until a shared answer is filled.
 */
#include "controlchannel/PairingExtensions.hpp"

#include <mutex>
#include <utility>

#include "platform/NoDestructor.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WakeFlag.hpp"
#include "platform/log/Logger.hpp"
#include "shared/settings/Defaults.hpp"

namespace tandrel {
namespace {

const Logger& pairingExtensionsLog() {
    static const NoDestructor<Logger> l(kLogSubsystem, "vonder");
    return *l;
}

bool sixDigits(const std::string& pin) {
    if (pin.size() != 6) return false;
    for (char c : pin) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string tandrelDefaultPin() {
    static const NoDestructor<DefaultsBackedProperty<std::string>> setting(kTandrelDefaultPinKey, DefaultsDomain::tandrel,
                                                                           kTandrelDefaultPinFallback);
    // Only the property object is static; its value is asked for on each call. A value such as
    // "12345" or "12a456" yields the fallback.
    std::string pin = setting->wrappedValue();
    return sixDigits(pin) ? pin : kTandrelDefaultPinFallback;
}

std::shared_ptr<FXPairingStream> openStream(FXPairingSession& session, std::string_view name) {
    return session.openStreamWithName(name).get();
}

// The text carries domain and number, so unableToFetchIdentities ends in "(Tandrel.IdentityError
// error 1.)".
Error makeError(IdentityError error) {
    const auto code = static_cast<std::int64_t>(error);
    return Error(kIdentityErrorDomain, code,
                 "The operation couldn't be completed. (" + std::string(kIdentityErrorDomain) + " error " + std::to_string(code) + ".)");
}

std::vector<std::shared_ptr<FXPairingIdentity>> getIdentities(VonderClient& client, std::uint64_t ofType) {
    pairingExtensionsLog().debug("Fetching identities from Vonder");
    struct Answer {
        std::mutex m;
        bool answered = false;
        WakeFlag done;
        std::optional<std::vector<std::shared_ptr<FXPairingIdentity>>> identities;
        std::optional<Error> error;
    };
    // Shared with the callback, so a repeated answer arriving after this function has returned
    // still finds live memory.
    auto answer = std::make_shared<Answer>();
    client.getIdentitiesWithFlags(ofType, [answer](auto identities, std::optional<Error> error) {
        {
            std::lock_guard<std::mutex> g(answer->m);
            // Only the first answer counts; a later one must not overwrite identities the waiter
            // may be moving out.
            if (std::exchange(answer->answered, true)) return;
            answer->identities = std::move(identities);
            answer->error = std::move(error);
        }
        // Set after the lock is released, so the woken caller does not run straight into a held
        // mutex.
        answer->done.set();
    });
    {
        SerialQueue::BlockingScope blocking;
        answer->done.wait();
    }
    std::lock_guard<std::mutex> g(answer->m);
    // An error wins over identities delivered with it. An empty list is a valid result and is
    // returned as such; only a missing list throws.
    if (answer->error) {
        pairingExtensionsLog().error("Error Fetching identities from Vonder: %{public}s", answer->error->description());
        throw *answer->error;
    }
    if (!answer->identities) {
        pairingExtensionsLog().error("Invalid response from Vonder: Neither error nor identities returned");
        throw makeError(IdentityError::unableToFetchIdentities);
    }
    pairingExtensionsLog().debug("Fetched %d identities from Vonder", static_cast<std::int64_t>(answer->identities->size()));
    return std::move(*answer->identities);
}

}  // namespace tandrel
