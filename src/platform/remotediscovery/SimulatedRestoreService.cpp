/*
 * Plays a restore service on a simulated device with canned answers. install() registers a
 * connection handler on the device, each value that arrives on a connection goes to received(),
 * and the answer chosen by its command text goes back on the same connection. Answers, flags and
 * the command log sit behind lock_, because tests may change or read them while messages come in.
 */
#include "platform/remotediscovery/SimulatedRestoreService.hpp"

#include "platform/remotediscovery/Beaconry.hpp"

namespace tandrel {

std::shared_ptr<SimulatedRestoreService> SimulatedRestoreService::install(
    const std::shared_ptr<SimulatedRemoteDevice>& device) {
    auto service = std::make_shared<SimulatedRestoreService>();
    service->answers_ = {
        {"reboot", {{"result", "success"}}},
        {"recovery", {{"result", "success"}}},
        {"getnonces", {{"apNonce", bytesValue({0xA0, 0xA1, 0xA2, 0xA3})}, {"sepNonce", bytesValue({0x5E, 0x50})}}},
        {"getpreflightinfo", {{"preflightinfo", {{"ChipID", 0x8015}, {"Nonce", bytesValue({1, 2, 3})}}}}},
    };
    // Held weakly by both handlers: the service owns its connections, so a strong capture would
    // form a cycle and neither would be freed.
    std::weak_ptr<SimulatedRestoreService> weak = service;
    device->registerService(kServiceName, 1, [weak](std::shared_ptr<RemoteWispPeerConnection> connection) {
        auto self = weak.lock();
        if (!self) return;
        std::weak_ptr<RemoteWispPeerConnection> weakConnection = connection;
        // Queue and handler are set before activate(), so the first message already finds them.
        connection->setTargetQueue(self->queue_);
        connection->setEventHandler([weak, weakConnection](Result<Value> event) {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (s && c && event.ok()) s->received(c, event.value());
        });
        connection->activate();
        std::lock_guard<std::mutex> g(self->lock_);
        // Keeps the connection alive, as its own handler refers to it only weakly.
        self->connections_.push_back(std::move(connection));
    });
    return service;
}

void SimulatedRestoreService::setAnswer(const std::string& command, Value answer) {
    std::lock_guard<std::mutex> g(lock_);
    answers_[command] = std::move(answer);
}

void SimulatedRestoreService::setUnsolicited(std::optional<Value> message) {
    std::lock_guard<std::mutex> g(lock_);
    unsolicited_ = std::move(message);
}

void SimulatedRestoreService::setSilent(bool silent) {
    std::lock_guard<std::mutex> g(lock_);
    silent_ = silent;
}

std::vector<std::string> SimulatedRestoreService::commandsReceived() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

void SimulatedRestoreService::received(const std::shared_ptr<RemoteWispPeerConnection>& connection,
                                       const Value& message) {
    Value answer;
    std::optional<Value> unsolicited;
    {
        // The reply is copied out under the lock and sent after its release, so no send runs with
        // lock_ held.
        std::lock_guard<std::mutex> g(lock_);
        std::string command = message.is_object() && message.contains("command") && message["command"].is_string()
                                  ? message["command"].get<std::string>()
                                  : std::string();
        received_.push_back(command);
        // Checked after the command is recorded, so commandsReceived() also lists commands that
        // got no answer.
        if (silent_) return;
        auto it = answers_.find(command);
        answer = it != answers_.end() ? it->second : Value{{"result", "unknown command"}};
        // Echoes the request id so the host can match the reply; the stored answer stays
        // unchanged.
        if (answer.is_object() && message.is_object() && message.contains(kRemoteRequestIdKey))
            answer[kRemoteReplyToKey] = message[kRemoteRequestIdKey];
        unsolicited = unsolicited_;
    }
    try {
        if (unsolicited) connection->send(*unsolicited);
        connection->send(answer);
    } catch (const Error&) {
        // The host went away before the answer.
    }
}

}  // namespace tandrel
