#pragma once

#include <memory>
#include <string>

#include "daemon/ControlChannel.hpp"

namespace tandrel::test {

// A channel with no connection under it: enough for a device object to exist.
class FakeChannel final : public UnauthenticatedControlChannel {
public:
    explicit FakeChannel(std::string udid) : id_("fake-" + udid), peerInfo_("Device " + udid, "Model1,1", udid) {}
    std::string id() const override { return id_; }
    bool physicallyConnected() const override { return false; }
    PeerDeviceInfo peerInfo() const override { return peerInfo_; }
    void setMetadataUpdatedHandler(std::function<void()>) override {}
    std::shared_ptr<ControlChannelConnection> controlChannelConnection() const override { return nullptr; }
    std::string description() const override { return id_; }

private:
    std::string id_;
    PeerDeviceInfo peerInfo_;
};

}  // namespace tandrel::test
