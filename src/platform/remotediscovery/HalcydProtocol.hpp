#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/WispConnection.hpp"

namespace tandrel::halcyd {

// The remote-device daemon: a privileged service that reaches a device's remote-service port
// through a tunnel interface and reports the result as a remote device.
inline constexpr const char* kServiceName = "com.quorvel.halcyd.feldric";

// Requests are plain dictionaries keyed by "cmd".
inline constexpr const char* kCommandKey = "cmd";
inline constexpr const char* kAddClientDevice = "add_client_device";
inline constexpr const char* kInterfaceNameKey = "interface_name";
inline constexpr const char* kListenerAddressKey = "listener_address";
inline constexpr const char* kListenerPortKey = "listener_port";
inline constexpr const char* kResultKey = "result";
inline constexpr const char* kResultOK = "OK";
inline constexpr const char* kResultError = "ERROR";
inline constexpr const char* kDeviceNameKey = "device_name";
inline constexpr const char* kErrorKey = "error";
// A connection may own this many client devices, connecting ones included; a user other than
// root this many over all its connections. An add past either is refused with an error.
inline constexpr std::size_t kMaxClientDevicesPerConnection = 16;
inline constexpr std::size_t kMaxClientDevicesPerUser = 32;

// Remote service discovery of the daemon's devices: one reply, then an event per change,
// starting with every device connected at the time.
inline constexpr const char* kBrowseDevices = "browse_devices";
inline constexpr const char* kEventKey = "event";
inline constexpr const char* kDeviceConnected = "device_connected";
inline constexpr const char* kDeviceDisconnected = "device_disconnected";
inline constexpr const char* kUuidKey = "uuid";
// Reply carries "success": whether the device answered a ping through its tunnel.
inline constexpr const char* kHeartbeat = "remote_device_heartbeat";
inline constexpr const char* kSuccessKey = "success";

IpcOutgoing addClientDeviceRequest(const std::string& interfaceName, const std::string& listenerAddress,
                                   std::uint16_t listenerPort);

// The device's remote-service port speaks one JSON object per line:
//   {"type":"hello","version":1[,"name":..,"udid":..]} each way once, then
//   {"type":"ping","id":N} answered by {"type":"pong","id":N}.
inline constexpr std::size_t kMaxServicePortLine = 1024;
inline constexpr std::int64_t kServicePortProtocolVersion = 1;

struct ServicePortMessage {
    enum class Kind { hello, ping, pong };
    Kind kind = Kind::hello;
    std::uint64_t id = 0;  // ping and pong
    std::string name;      // hello from the device
    std::string udid;      // hello from the device

    // One line, newline included.
    std::string encode() const;
    // A line without its newline; absent when it is not exactly one valid message.
    static std::optional<ServicePortMessage> decode(std::string_view line);
};

// Cuts a byte stream into lines; a line longer than the limit is an error for good.
class ServicePortLineReader {
public:
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole line (without newline); absent when none is complete yet.
    std::optional<std::string> next();
    bool overflowed() const { return overflowed_; }

private:
    std::string buffer_;
    bool overflowed_ = false;
};

}  // namespace tandrel::halcyd
