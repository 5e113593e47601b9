/*
 * Provides restorable devices from a JSON file for simulation, or an implementation that accepts
 * registrations and reports nothing. The environment decides which one current() returns.
 * Registering with the simulator hands a copy of the device list to a new thread, which wraps each
 * entry in a device object and passes it to the callback. The mutex covers the failure count and
 * the client ids; the device list is not changed after construction and is read without it.
 */
#include "platform/devicelib/RestorableDevices.hpp"

#include <cstdlib>
#include <thread>

#include "platform/FileData.hpp"

namespace tandrel {

namespace {

constexpr std::size_t kMaxDeviceFileSize = 1024 * 1024;

class SimulatedRegularDevice : public VelkorRegularDevice {
public:
    explicit SimulatedRegularDevice(Value values) : values_(std::move(values)) {}
    bool connect() override { return true; }
    std::optional<Value> copyValue(const std::string& key) override {
        // The contains test must come first: operator[] on a missing key would insert a null and
        // return that.
        if (!values_.is_object() || !values_.contains(key)) return std::nullopt;
        return values_[key];
    }
    void disconnect() override {}

private:
    Value values_;
};

class SimulatedDevice : public RestorableDevice {
public:
    explicit SimulatedDevice(Value d) : d_(std::move(d)) {}
    std::uint64_t boardID() const override { return number("boardID"); }
    std::uint64_t chipID() const override { return number("chipID"); }
    std::optional<std::string> userFriendlyName() const override { return text("name"); }
    std::optional<std::string> productString() const override { return text("productString"); }
    int state() const override { return static_cast<int>(number("state")); }
    std::shared_ptr<VelkorRegularDevice> regularDevice() const override {
        // Each call gives a new object with its own copy of the values; an entry without them gets
        // an empty object, where every lookup is absent.
        return std::make_shared<SimulatedRegularDevice>(d_.value("values", Value::object()));
    }
    bool needsUpdatedDeviceSupport() const override {
        auto it = d_.find("needsUpdate");
        return it != d_.end() && it->is_boolean() && it->get<bool>();
    }

private:
    // A missing field, a string or a fraction reads as 0. A negative integer wraps to 64 bits, so
    // -1 becomes 2^64 - 1, which state() narrows back to -1.
    std::uint64_t number(const char* key) const {
        auto it = d_.find(key);
        if (it == d_.end()) return 0;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it->is_number_integer()) return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return 0;
    }
    std::optional<std::string> text(const char* key) const {
        auto it = d_.find(key);
        if (it == d_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    Value d_;
};

// This system's device-management library has no restorable devices.
class NoRestorableDevices : public RestorableDeviceNotifications {
public:
    // The callback is dropped, and any id other than kInvalidClient tells the caller that
    // registration succeeded.
    std::uint32_t registerForNotifications(Callback, Error&) override { return 1; }
    void unregister(std::uint32_t) override {}
};

}  // namespace

std::shared_ptr<RestorableDeviceNotifications> RestorableDeviceNotifications::current() {
    const char* file = std::getenv("TANDREL_SIM_RESTORABLE_DEVICES");
    if (file && *file) {
        auto sim = SimulatedRestorableDevices::fromFile(file);
        // A file that cannot be loaded is not reported; the caller gets the implementation without
        // devices.
        if (sim.ok()) return sim.value();
    }
    return std::make_shared<NoRestorableDevices>();
}

SimulatedRestorableDevices::SimulatedRestorableDevices(Value devices) : devices_(std::move(devices)) {}

Result<std::shared_ptr<SimulatedRestorableDevices>> SimulatedRestorableDevices::fromFile(const std::string& path) {
    auto data = readFileBounded(path, kMaxDeviceFileSize);
    if (!data.ok()) return data.error();
    try {
        auto value = decodeJSON(data.value());
        if (!value.is_array()) return posixError(EINVAL);
        return std::make_shared<SimulatedRestorableDevices>(std::move(value));
    } catch (const std::exception&) {
        // Malformed JSON arrives as an exception from decodeJSON and leaves as the same error as
        // JSON that is not an array.
        return posixError(EINVAL);
    }
}

void SimulatedRestorableDevices::failRegistrations(int count) {
    std::lock_guard<std::mutex> g(lock_);
    failures_ = count;
}

std::uint32_t SimulatedRestorableDevices::registerForNotifications(Callback callback, Error& error) {
    std::uint32_t id;
    {
        std::lock_guard<std::mutex> g(lock_);
        // After failRegistrations(2), two calls return kInvalidClient with EAGAIN and the third
        // gets an id.
        if (failures_ > 0) {
            --failures_;
            error = posixError(EAGAIN);
            return kInvalidClient;
        }
        // Ids count up from 1, which keeps them apart from kInvalidClient, 0.
        id = nextClient_++;
        clients_.push_back(id);
    }
    // The library calls back from a thread of its own.
    std::thread([devices = devices_, callback = std::move(callback)] {
        // The thread works on its own copies of the list and callback, so it does not need this
        // object to stay alive. It may run before the id is returned, and whatever the callback
        // refers to must outlive the thread.
        for (const auto& d : devices) callback(std::make_shared<SimulatedDevice>(d), RestorableDeviceEvent::attached);
    }).detach();
    return id;
}

// Only forgets the id, and an unknown one changes nothing; a delivery already started runs on.
void SimulatedRestorableDevices::unregister(std::uint32_t clientID) {
    std::lock_guard<std::mutex> g(lock_);
    std::erase(clients_, clientID);
}

}  // namespace tandrel
