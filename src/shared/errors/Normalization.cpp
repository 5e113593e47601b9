/*
 * Turns an error into a requested target type by trying sources in a fixed order: the error's own
 * conversion, the control-channel table, then the providers registered for its domain. Providers
 * live in one process-wide registry guarded by a reader-writer lock. A domain's providers must be
 * registered before normalize is called, or its errors come back unchanged.
 */
#include "shared/errors/Normalization.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

struct Registry {
    std::shared_mutex lock;
    std::map<std::pair<std::type_index, std::string>, std::vector<NormalizationProvider>> providers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void registerNormalizationProvider(std::type_index target, const std::string& domain, NormalizationProvider provider) {
    auto& r = registry();
    std::unique_lock guard(r.lock);
    // Providers are kept in registration order and duplicates stay, so registering the same one
    // twice raises the count to 2.
    r.providers[{target, domain}].push_back(std::move(provider));
}

std::size_t registeredNormalizationProviderCount(std::type_index target, const std::string& domain) {
    auto& r = registry();
    std::shared_lock guard(r.lock);
    // Looks up with find because operator[] would insert an empty list, a write that a shared lock
    // does not permit.
    auto it = r.providers.find({target, domain});
    return it == r.providers.end() ? 0 : it->second.size();
}

// Each stage that yields nothing falls through to the next, and the first result wins. The cast
// needs the dynamic type, so the error must arrive by reference.
Error normalize(const Error& error, std::type_index target) {
    if (const auto* own = dynamic_cast<const NormalizableError*>(&error))
        if (auto result = own->normalized(target)) return *result;
    // A control-channel error copied into a plain Error (a Result, a completion) is still that
    // error: its own table holds, so every path gives a client the same codes.
    if (auto channelError = ControlChannelConnectionError::from(error))
        if (auto result = channelError->normalized(target)) return *result;
    std::vector<NormalizationProvider> candidates;
    {
        auto& r = registry();
        std::shared_lock guard(r.lock);
        if (auto it = r.providers.find({target, error.domain()}); it != r.providers.end()) candidates = it->second;
    }
    // Providers run outside the lock: they may normalise nested errors themselves.
    for (const auto& provider : candidates)
        if (auto result = provider(error)) return *result;
    return error;
}

void TandrelError::setTandrelNormalizationProviders() {
    // Two flags keep the registrations independent: if one throws, a later call repeats that one
    // without adding the other twice.
    static std::once_flag presence, controlChannel;
    std::call_once(presence, [] {
        registerNormalizationProvider(typeid(TandrelError), kVonderErrorDomain, [](const Error& e) -> std::optional<Error> {
            return TandrelError::vonderError().wrapping(e);
        });
    });
    std::call_once(controlChannel, [] {
        registerNormalizationProvider(typeid(TandrelError), ControlChannelConnectionError::errorDomain,
                                      ControlChannelConnectionError::normalizedByDomainProvider);
    });
}

}  // namespace tandrel
