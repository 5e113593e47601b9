/*
 * Wraps the library's device calls so that a failure arrives as an exception: each returned status
 * goes through check, where 0 passes and any other value is thrown as a velkorStatusError.
 */
#include "daemon/VelkorRef.hpp"

namespace tandrel {

TandrelError velkorStatusError(Velkor& library, std::int32_t status, Error::UserInfo userInfo) {
    Error::UserInfo info{{"QXDError", PlistValue(static_cast<std::int64_t>(status))}};
    if (auto text = library.errorString(status)) info[kLocalizedDescriptionKey] = PlistValue(*text);
    // Runs last, so a caller's entry replaces the status or description set above under the same
    // key.
    for (auto& [key, value] : userInfo) info[key] = std::move(value);
    return TandrelError(TandrelError::velkorError().code(), std::move(info));
}

void VelkorRef::check(std::int32_t status) const {
    if (status != 0) throw velkorStatusError(*library_, status);
}

void VelkorRef::connect() const { check(opaqueRef_->connect()); }
void VelkorRef::startSession() const { check(opaqueRef_->startSession()); }
void VelkorRef::pair() const { check(opaqueRef_->pairWithCallback()); }

std::shared_ptr<VelkorServiceConnection> VelkorRef::secureStartService(const std::string& name) const {
    std::shared_ptr<QXDServiceConnection> connection;
    check(opaqueRef_->secureStartService(name, connection));
    // A zero status without a connection still counts as a failure, so callers can use the result
    // without a null test.
    if (!connection) throw TandrelError::unknown();
    return std::make_shared<VelkorServiceConnection>(std::move(connection));
}

std::string VelkorRef::deviceIdentifier() const { return opaqueRef_->copyDeviceIdentifier().value_or("<unknown>"); }

std::optional<VelkorRef> VelkorRef::pairedCompanion() const {
    auto companion = opaqueRef_->copyPairedCompanion();
    if (!companion) return std::nullopt;
    return VelkorRef(library_, std::move(companion));
}

}  // namespace tandrel
