#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/devicelib/Velkor.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

// The error of a device-management library status: code 1015 with the status under "QXDError"
// and the library's text, when it has one, as the description.
TandrelError velkorStatusError(Velkor& library, std::int32_t status, Error::UserInfo userInfo = {});

class VelkorServiceConnection;

// Owns one reference to a library device object. Equal, and hashed alike, exactly when two
// handles wrap the same object. Its calls block for as long as the library takes.
class VelkorRef {
public:
    VelkorRef(std::shared_ptr<Velkor> library, QXDeviceRef device) : library_(std::move(library)), opaqueRef_(std::move(device)) {}

    void connect() const;
    void startSession() const;
    void pair() const;
    std::shared_ptr<VelkorServiceConnection> secureStartService(const std::string& name) const;
    // The library gives every device an identifier; a device without one reads as "<unknown>".
    std::string deviceIdentifier() const;
    std::optional<VelkorRef> pairedCompanion() const;

    bool operator==(const VelkorRef& other) const { return opaqueRef_ == other.opaqueRef_; }
    std::size_t hashValue() const { return std::hash<const QXDevice*>()(opaqueRef_.get()); }

private:
    void check(std::int32_t status) const;

    std::shared_ptr<Velkor> library_;
    QXDeviceRef opaqueRef_;
};

// Owns a library service connection; its socket lives as long as the connection.
class VelkorServiceConnection {
public:
    explicit VelkorServiceConnection(std::shared_ptr<QXDServiceConnection> connection) : opaqueRef_(std::move(connection)) {}
    int socket() const { return opaqueRef_->getSocket(); }
    const std::shared_ptr<QXDServiceConnection>& connection() const { return opaqueRef_; }

private:
    const std::shared_ptr<QXDServiceConnection> opaqueRef_;
};

}  // namespace tandrel

template <>
struct std::hash<tandrel::VelkorRef> {
    std::size_t operator()(const tandrel::VelkorRef& ref) const { return ref.hashValue(); }
};
