#pragma once

// The value types of the public client interface. Nothing here depends on the library's own
// classes: each handle is a pointer to a type the library alone defines, so the size and
// layout of every public type stay the same whatever the library changes inside.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TandrelUtilities.h"

// Defined inside the library only.
class TDError_Internal;
class TDQueue_Internal;
class TDBCYDeviceInfo_Internal;
class TDDeviceKeyValueStore_Internal;
class TDDeviceWakeupToken_Internal;
class TDTunnelUsageAssertion_Internal;
class TDConnectableDevice_Internal;
class TDConnectableDeviceBrowser_Internal;

using TDBytes = std::vector<std::uint8_t>;

// A 128-bit identifier.
struct TDUUID {
    std::array<std::uint8_t, 16> bytes{};

    // The canonical upper-case text.
    std::string text() const;
    bool operator==(const TDUUID&) const = default;
};

class TDValue;

// An error as the library reports it: a domain, a code, a description and further information.
class TDError {
public:
    explicit TDError(std::shared_ptr<const TDError_Internal> underlyingObject);

    std::string domain() const;
    std::int64_t code() const;
    std::string description() const;
    std::optional<TDError> underlyingError() const;
    // Every entry of the error's information, the description and underlying error included.
    std::map<std::string, TDValue> userInfo() const;
    std::shared_ptr<const TDError_Internal> underlyingObject() const { return underlyingObject_; }
    // Same domain, code and information.
    bool operator==(const TDError& other) const;

private:
    std::shared_ptr<const TDError_Internal> underlyingObject_;
};

// A date as seconds since 2001-01-01 00:00:00 UTC.
struct TDDate {
    double secondsSinceReferenceDate = 0;
    bool operator==(const TDDate&) const = default;
};

// A property-list value (dictionary, array, text, bytes, integer, real, Boolean, date), or an
// error inside an error's information. A value that is none of these arrives as its description.
class TDValue {
public:
    using Dictionary = std::map<std::string, TDValue>;
    using Array = std::vector<TDValue>;
    // Integers that fit in int64 are kept as int64; only larger ones as uint64.
    using Storage =
        std::variant<Dictionary, Array, std::string, TDBytes, std::int64_t, std::uint64_t, double, bool, TDDate, TDError>;

    TDValue() : value_(Dictionary{}) {}
    TDValue(Dictionary d) : value_(std::move(d)) {}
    TDValue(Array a) : value_(std::move(a)) {}
    TDValue(std::string s) : value_(std::move(s)) {}
    TDValue(const char* s) : value_(std::string(s)) {}
    TDValue(TDBytes b) : value_(std::move(b)) {}
    TDValue(std::int64_t i) : value_(i) {}
    TDValue(std::uint64_t i) {
        if (i > static_cast<std::uint64_t>(INT64_MAX)) {
            value_ = i;
        } else {
            value_ = static_cast<std::int64_t>(i);
        }
    }
    TDValue(int i) : value_(std::int64_t{i}) {}
    TDValue(double d) : value_(d) {}
    TDValue(bool b) : value_(b) {}
    TDValue(TDDate d) : value_(d) {}
    TDValue(TDError e) : value_(std::move(e)) {}

    const Storage& storage() const { return value_; }
    template <class T> bool is() const { return std::holds_alternative<T>(value_); }
    template <class T> const T* get() const { return std::get_if<T>(&value_); }
    bool operator==(const TDValue& other) const { return value_ == other.value_; }

private:
    Storage value_;
};

// A serial queue of the library's: work items run one at a time, in order, on its threads.
// An empty queue (default-made) stands for "none": the call then uses the library's own.
//
// An item may block (on a future, a lock, a condition variable), for instance waiting for a
// completion handler that runs on another queue: what it queued meanwhile, and the library's
// own work, go on on other threads. The library runs as many items at once as the process has
// CPUs to use (by its affinity mask and a cgroup's CPU quota when the library starts; at least
// 4). Where its threads run items that block, it starts others within about 10 ms, up
// to a few hundred beyond that; past that, or while the system refuses threads, ready work may
// wait until an item returns.
//
// Items that compute are not interrupted: work behind them waits for one of them to end, not
// for their queues to empty. A thread runs a queue's items for a few milliseconds while other
// work waits, then takes that work before the next item of its own queue, and a queue that has
// used little time goes ahead of queues that keep computing; work that has waited a second
// takes every other turn whatever it used. Each queue's items still run in order.
// Some holds count as computing, and work behind as many of them as there are cores waits as
// long as they last: a spin, the kernel's uninterruptible sleep (a page fault, a disk read, a
// process started with vfork), or a wait that leaves the thread busy half the time or more.
// Where /proc is not mounted, the library tells these apart by each thread's CPU time instead,
// over 50 ms: a thread in uninterruptible sleep then counts as blocked, one that computes a
// little (a thirty-second of the time) as computing, and blocked items get other threads about
// 50 ms apart rather than within 10 ms.
//
// Waiting inside an item for work on the item's own queue, or on a queue whose item in turn
// waits for this one, never ends: run such work from the completion handler instead of waiting
// for it.
class TDQueue {
public:
    TDQueue() = default;
    explicit TDQueue(const std::string& label);
    explicit TDQueue(std::shared_ptr<TDQueue_Internal> underlyingObject) : underlyingObject_(std::move(underlyingObject)) {}

    explicit operator bool() const { return underlyingObject_ != nullptr; }
    std::string label() const;
    void async(std::function<void()> work) const;
    // Whether the caller runs on this queue.
    bool isCurrent() const;
    std::shared_ptr<TDQueue_Internal> underlyingObject() const { return underlyingObject_; }

private:
    std::shared_ptr<TDQueue_Internal> underlyingObject_;
};

// Summary words of a device's trust and connection state.
using TDConnectableDeviceAuthFlags = std::uint64_t;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagAuthenticated = 0x1;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagPairing = 0x2;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagTypeZero = 0x4;
inline constexpr TDConnectableDeviceAuthFlags TDConnectableDeviceAuthFlagTypeOne = 0x8;

using TDConnectableDeviceConnectionFlags = std::uint64_t;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAvailable = 0x1;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagConnected = 0x2;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAttachedPhysically = 0x4;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagAvailableWirelessly = 0x8;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagNetworkAdvertActive = 0x10;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagOverLocalNetwork = 0x100;
inline constexpr TDConnectableDeviceConnectionFlags TDConnectableDeviceConnectionFlagOverBluetooth = 0x200;

enum class TDConnectableDeviceBrowserState : std::int64_t { initial = 0, browsing = 1, cancelled = 2 };

enum class TDPairingOutcome : std::int64_t {
    success = 0,
    failure = 1,
    challenge = 2,
    awaitingUserConsent = 3,
    managedConfigurationChallenge = 4,
    alreadyPairing = 5,
};

// What the challenge-handler form of pairing hands the client when the device shows a PIN.
struct TDPairingChallenge {
    bool lastAttemptIncorrect = false;
    std::optional<std::int64_t> throttleSeconds;
};
