// A command-line client of the daemon on the public client library: lists the devices the
// daemon knows, pairs with one by the PIN its screen shows, unpairs it, shows its state and
// holds a tunnel to it.
// Each event is one output line, for the demo and for tests.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OutputLine.hpp"
#include "clientapi/ConnectableDeviceBrowser.hpp"
#include "clientapi/DeviceInitiatedPairingBeaconingSession.hpp"
#include "clientapi/Facades.hpp"
#include "platform/Data.hpp"
#include "platform/FileData.hpp"
#include "clientapi/TunnelUsageAssertion.hpp"
#include "platform/Handle.hpp"

using namespace tandrel;
using namespace tandrel::sim;

namespace {

const char* kUsage = R"(usage: tandrel-democlient COMMAND [OPTIONS]
  browse                      list the devices the daemon knows now
  show UDID                   the state of one device (a device known by that UDID, else a
                              pairable device that resolved to it)
  pair UDID [--pin-from PATH] pair with a device; each PIN it asks for is read as one line
                              from PATH (a FIFO or a file) or - for standard input (default -);
                              a pairable device also prints the real UDID it resolved to
  unpair UDID [--daemon]      remove the pairing through the device (or, with --daemon,
                              through the daemon by UDID alone)
  beacon                      let nearby devices start pairing with this host: prints each PIN
                              to type on the device and the pairing's outcome until stopped
  token UDID PATH             ask the device for a wake-up token and keep it in PATH
  wake PATH SECONDS           wake the device of the token kept in PATH, waiting at most SECONDS
                              for it to be seen again
  assert UDID                 take a tunnel usage assertion and print the device's tunnel
                              address; hold it until a line "release" or the end of standard
                              input, then release it
  --timeout SECONDS           how long each step may take (default 20; 100 for the assertion)
Output lines: DEVICE <udid> name="..." connection=... auth=... connectionFlags=0x.. authFlags=0x..,
LISTED <n>, MODEL <model>, RESOLVED <udid>, TUNNEL <address>, KVS <description>, STEP <text>,
CHALLENGE lastAttemptIncorrect=<bool> [throttle=<seconds>], PAIRED <udid>, UNPAIRED <udid>,
REMOTE-DEVICE name="..." uuid=<uuid>, HELD <id>, RELEASED <id>, INVALIDATED <why>,
FAILED <why> (then exit status 1); exit status 2 for a bad command line.
)";

std::chrono::seconds stepTimeout{20};

[[noreturn]] void fail(const std::string& text) {
    say("FAILED " + text);
    std::fflush(stdout);
    std::_Exit(1);
}

std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string errorText(const Error& e) { return std::to_string(e.code()) + " " + e.description(); }

// Values that callbacks hand to the main thread, taken in order with a deadline.
template <class T>
class Inbox {
public:
    void put(T v) {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(std::move(v));
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::seconds timeout = stepTimeout) {
        std::unique_lock<std::mutex> g(lock_);
        if (!changed_.wait_for(g, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

std::vector<std::shared_ptr<ConnectableDevice>> currentDevices() {
    Inbox<std::optional<std::optional<Error>>> ended;
    std::mutex lock;
    std::vector<std::shared_ptr<ConnectableDevice>> devices;
    auto browser = ConnectableDeviceBrowser::create(
        nullptr,
        [&](std::shared_ptr<ConnectableDevice> device) {
            std::lock_guard<std::mutex> g(lock);
            devices.push_back(std::move(device));
        },
        [&](std::optional<Error> error) { ended.put(error); });
    browser->startBrowsingForCurrentDevices();
    auto end = ended.take();
    if (!end) {
        browser->cancel();
        fail("the daemon did not list its devices in time");
    }
    if (*end && **end) fail("browsing failed: " + errorText(***end));
    std::lock_guard<std::mutex> g(lock);
    return devices;
}

// A device known by that UDID comes before a pairable device that resolved to it.
std::shared_ptr<ConnectableDevice> findDevice(const std::string& udid) {
    auto devices = currentDevices();
    for (auto& device : devices)
        if (device->udid() == udid) return device;
    for (auto& device : devices)
        if (device->resolvedUDID() == udid) return device;
    fail("no device with UDID " + udid);
}

void printDevice(const ConnectableDevice& device) {
    auto state = device.currentStateSnapshot();
    say("DEVICE " + state.udid.value_or("-") + " name=\"" + state.userAssignedName + "\" connection=" +
        describe(state.connectionState) + " auth=" + describe(state.authenticationState) +
        " connectionFlags=" + hex(connectionFlagsFor(state)) + " authFlags=" + hex(authFlagsFor(state.authenticationState)));
}

int browse() {
    auto devices = currentDevices();
    for (const auto& device : devices) printDevice(*device);
    say("LISTED " + std::to_string(devices.size()));
    return 0;
}

int show(const std::string& udid) {
    auto device = findDevice(udid);
    printDevice(*device);
    if (auto model = device->model()) say("MODEL " + *model);
    if (auto resolved = device->resolvedUDID()) say("RESOLVED " + *resolved);
    if (auto address = device->tunnelAddress()) say("TUNNEL " + address->text());
    if (auto kvs = device->deviceKVS()) say("KVS " + kvs->description());
    return 0;
}

int pair(const std::string& udid, const std::string& pinFrom) {
    UniqueFd opened;
    int pinFd = STDIN_FILENO;
    if (pinFrom != "-") {
        // Read-write keeps a FIFO from reporting the end when a writer closes between PINs.
        opened = UniqueFd(::open(pinFrom.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!opened) fail("cannot open " + pinFrom + ": " + std::strerror(errno));
        pinFd = opened.get();
    }
    auto device = findDevice(udid);
    say("STEP pairing with " + udid);
    Inbox<clientmessages::PairingOutcome> outcomes;
    device->pair(nullptr, [&](clientmessages::PairingOutcome outcome) { outcomes.put(std::move(outcome)); });
    auto cancelAndFail = [&](const std::string& why) {
        Inbox<std::optional<Error>> cancelled;
        device->cancelPairingAttempt(nullptr, [&](std::optional<Error> e) { cancelled.put(e); });
        (void)cancelled.take();
        fail(why);
    };
    while (true) {
        auto outcome = outcomes.take();
        if (!outcome) cancelAndFail("the pairing did not progress in time");
        if (const auto* challenge = outcome->as<clientmessages::PairingOutcome::challenge>()) {
            std::string line = "CHALLENGE lastAttemptIncorrect=" + std::string(challenge->lastAttemptIncorrect ? "true" : "false");
            if (challenge->throttleSeconds) line += " throttle=" + std::to_string(*challenge->throttleSeconds);
            say(line);
            auto pin = readLine(pinFd, stepTimeout);
            if (!pin) cancelAndFail("no PIN was given");
            device->enter(*pin);
        } else if (outcome->as<clientmessages::PairingOutcome::awaitingUserConsent>()) {
            say("STEP waiting for the device's user to consent");
        } else if (const auto* failure = outcome->as<clientmessages::PairingOutcome::failure>()) {
            fail("pairing: " + errorText(failure->error));
        } else {
            say("PAIRED " + udid);
            printDevice(*device);
            if (auto resolved = device->resolvedUDID(); resolved && *resolved != device->udid()) say("RESOLVED " + *resolved);
            return 0;
        }
    }
}

int unpair(const std::string& udid, bool throughDaemon) {
    Inbox<std::optional<Error>> done;
    auto queue = SerialQueue::create("democlient-unpair");
    if (throughDaemon) {
        tandrel::unpair(udid, queue, [&](std::optional<Error> e) { done.put(e); });
    } else {
        findDevice(udid)->unpair(queue, [&](std::optional<Error> e) { done.put(e); });
    }
    auto result = done.take();
    if (!result) fail("unpairing did not finish in time");
    if (*result) fail("unpairing: " + errorText(**result));
    say("UNPAIRED " + udid);
    return 0;
}

int beacon() {
    Inbox<Result<std::shared_ptr<DeviceInitiatedPairingBeaconingSession>>> started;
    DeviceInitiatedPairingBeaconingSession::initiateSession(
        SerialQueue::create("democlient-beacon"), [&](auto result) { started.put(std::move(result)); },
        [](const DeviceInitiatedPairingBeaconingSessionEvent& event) {
            if (auto show = event.as<DeviceInitiatedPairingBeaconingSessionEvent::show>())
                say("PIN " + show->pin + " device=" + show->sendingDevice.value_or("-"));
            else if (auto failure = event.as<DeviceInitiatedPairingBeaconingSessionEvent::failure>())
                say("DEVICE-PAIRING-FAILED " + errorText(failure->error));
            else
                say("DEVICE-PAIRED");
        });
    auto session = started.take();
    if (!session) fail("the daemon did not start the session in time");
    if (!*session) fail("beaconing: " + errorText(session->error()));
    say("BEACONING");
    Inbox<std::optional<Error>> ended;
    session->value()->registerInvalidationHandler(nullptr, [&](std::optional<Error> e) { ended.put(e); });
    for (;;) {
        if (auto end = ended.take()) fail("the session ended: " + (*end ? errorText(**end) : std::string("-")));
    }
}

int token(const std::string& udid, const std::string& path) {
    TDConnectableDevice device(findDevice(udid));
    Inbox<std::pair<std::optional<TDDeviceWakeupToken>, std::optional<Error>>> done;
    device.requestWakeupToken(nullptr, [&](std::optional<TDDeviceWakeupToken> t, std::optional<Error> e) {
        done.put({std::move(t), std::move(e)});
    });
    auto result = done.take();
    if (!result) fail("no wake-up token in time");
    if (result->second) fail("wake-up token: " + errorText(*result->second));
    const auto& t = *result->first;
    auto data = t.data();
    if (!data) fail("the wake-up token has no serialised form");
    if (auto written = writeFileAtomically(path, *data, 0600); !written) fail("cannot write " + path + ": " + errorText(written.error()));
    say("TOKEN udid=" + t.targetUDID() + " mac=" + hexEncodedString(t.targetMACAddress(), HexStringEncodingOptions::macAddress) +
        " index=" + std::to_string(t.networkInterfaceIndex()) + " version=" + std::to_string(t.tokenVersion()));
    return 0;
}

int wake(const std::string& path, const std::string& seconds) {
    char* end = nullptr;
    unsigned long timeout = std::strtoul(seconds.c_str(), &end, 10);
    if (seconds.empty() || *end || timeout > 0xFFFFFFFFul) fail("bad time-out " + seconds);
    auto data = readFileBounded(path, 64 * 1024);
    if (!data) fail("cannot read " + path + ": " + errorText(data.error()));
    std::optional<Error> error;
    auto t = TDDeviceWakeupToken::createFromData(data.value(), error);
    if (!t) fail("no wake-up token in " + path + ": " + errorText(*error));
    Inbox<std::optional<Error>> done;
    say("STEP waking " + t->targetUDID());
    t->wakeDevice(SerialQueue::create("democlient-wake"), static_cast<std::uint32_t>(timeout),
                  [&](std::optional<Error> e) { done.put(e); });
    auto result = done.take();
    if (!result) fail("the wake did not finish in time");
    if (*result) fail("waking: " + errorText(**result));
    say("WOKEN " + t->targetUDID());
    return 0;
}

int holdAssertion(const std::string& udid, std::optional<std::chrono::seconds> timeout) {
    auto device = findDevice(udid);
    say("STEP asserting " + udid);
    Inbox<Result<std::shared_ptr<TunnelUsageAssertion>>> answers;
    device->createTunnelUsageAssertion(nullptr, true, TDTunnelUsageAssertionFlags{0},
                                       [&](Result<std::shared_ptr<TunnelUsageAssertion>> r) { answers.put(std::move(r)); });
    // A bring-up may take up to the daemon's own 90-second deadline.
    auto answer = answers.take(timeout.value_or(std::chrono::seconds(100)));
    if (!answer) fail("the assertion was not answered in time");
    if (!answer->ok()) fail("assertion: " + errorText(answer->error()));
    auto assertion = answer->value();
    const auto& info = assertion->info();
    say("TUNNEL " + info.tunnelIPAddress.text());
    say("REMOTE-DEVICE name=\"" + info.bcyDeviceInfo.name() + "\" uuid=" + info.bcyDeviceInfo.uuid().text());
    say("HELD " + assertion->identifier().text());

    // Shared: the reader may outlive this function.
    auto events = std::make_shared<Inbox<std::string>>();
    assertion->registerInvalidationHandler(SerialQueue::create("democlient-assertion"), [events](std::optional<Error> e) {
        events->put(e ? "INVALIDATED " + errorText(*e) : std::string("INVALIDATED"));
    });
    std::thread([events] {
        while (true) {
            auto line = readLine(STDIN_FILENO, std::chrono::hours(24));
            if (!line || *line == "release") break;
        }
        events->put("release");
    }).detach();
    auto event = events->take(std::chrono::hours(24 * 365));
    if (event && *event != "release") fail(*event);
    assertion->releaseAssertion();
    say("RELEASED " + assertion->identifier().text());
    return 0;
}

[[noreturn]] void usage() {
    std::fputs(kUsage, stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    std::string pinFrom = "-";
    bool throughDaemon = false;
    std::optional<std::chrono::seconds> timeout;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--pin-from" && i + 1 < args.size()) {
            pinFrom = args[++i];
        } else if (a == "--timeout" && i + 1 < args.size()) {
            char* end = nullptr;
            long seconds = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || seconds <= 0 || seconds > 3600) usage();
            stepTimeout = std::chrono::seconds(seconds);
            timeout = stepTimeout;
        } else if (a == "--daemon") {
            throughDaemon = true;
        } else if (a.starts_with("--")) {
            usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) usage();
    const auto& command = positional[0];
    if (command == "browse" && positional.size() == 1) return browse();
    if (command == "beacon" && positional.size() == 1) return beacon();
    if (positional.size() == 3 && command == "token") return token(positional[1], positional[2]);
    if (positional.size() == 3 && command == "wake") return wake(positional[1], positional[2]);
    if (positional.size() != 2) usage();
    if (command == "show") return show(positional[1]);
    if (command == "pair") return pair(positional[1], pinFrom);
    if (command == "unpair") return unpair(positional[1], throughDaemon);
    if (command == "assert") return holdAssertion(positional[1], timeout);
    usage();
}
