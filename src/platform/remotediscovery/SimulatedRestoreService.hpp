#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coding/Value.hpp"
#include "platform/remotediscovery/SimulatedRemoteDevice.hpp"

namespace tandrel {

// The restore service of a simulated device: it takes {"command": text} values and answers
// each with a dictionary. The answers are the test's to choose.
class SimulatedRestoreService : public std::enable_shared_from_this<SimulatedRestoreService> {
public:
    static constexpr const char* kServiceName = "com.quorvel.Renewel.renewelsvcd";

    // Offers the service on the device, answering "reboot" and "recovery" with success,
    // "getnonces" with two nonces and "getpreflightinfo" with a small dictionary.
    static std::shared_ptr<SimulatedRestoreService> install(const std::shared_ptr<SimulatedRemoteDevice>& device);

    void setAnswer(const std::string& command, Value answer);
    // A message sent before each answer, as a service's own event would be.
    void setUnsolicited(std::optional<Value> message);
    // A silent service reads commands and never answers.
    void setSilent(bool silent);
    std::vector<std::string> commandsReceived() const;

private:
    void received(const std::shared_ptr<RemoteWispPeerConnection>& connection, const Value& message);

    QueuePtr queue_ = SerialQueue::create("remotedevicesim.restore");
    mutable std::mutex lock_;
    std::map<std::string, Value> answers_;
    bool silent_ = false;
    std::optional<Value> unsolicited_;
    std::vector<std::string> received_;
    std::vector<std::shared_ptr<RemoteWispPeerConnection>> connections_;
};

}  // namespace tandrel
