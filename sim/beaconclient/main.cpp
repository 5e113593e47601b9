// Lets nearby devices start pairing with this host through the daemon: a beaconing session of
// the client library's own (it has no public facade). Prints each PIN to type on the device and
// the pairing's outcome, one line per event, until stopped or the session ends.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "OutputLine.hpp"
#include "clientapi/DeviceInitiatedPairingBeaconingSession.hpp"

using namespace tandrel;
using namespace tandrel::sim;

namespace {

// Asks the daemon for a beaconing session and turns its callbacks into output lines. main checks
// the command line, waits on one Slot for the session to start and then on a second one for it to
// end. Pairing events do not pass through main: the event handler prints them itself, so nothing
// here orders them against the BEACONING line. The end of the session leads to fail, so the
// program ends by itself only with status 1 or 2.
const char* kUsage = R"(usage: tandrel-beaconclient [--timeout SECONDS]
  --timeout SECONDS   how long the daemon may take to start the session (default 20)
Output lines: BEACONING, PIN <pin> device=<name>, DEVICE-PAIRED, DEVICE-PAIRING-FAILED <why>,
FAILED <why> (then exit status 1); exit status 2 for a bad command line.
)";

[[noreturn]] void fail(const std::string& text) {
    say("FAILED " + text);
    std::_Exit(1);
}

std::string errorText(const Error& e) { return std::to_string(e.code()) + " " + e.description(); }

// One value handed over by a callback, waited for with a deadline.
template <class T>
class Slot {
public:
    void put(T v) {
        std::lock_guard<std::mutex> g(lock_);
        // The first value wins. A later put changes nothing, even after take, because an optional
        // that was moved from still counts as full.
        if (!value_) value_.emplace(std::move(v));
        changed_.notify_all();
    }
    std::optional<T> take(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> g(lock_);
        if (!changed_.wait_for(g, timeout, [&] { return value_.has_value(); })) return std::nullopt;
        return std::move(value_);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<T> value_;
};

}  // namespace

int main(int argc, char** argv) {
    std::chrono::seconds timeout{20};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        long seconds = a == "--timeout" && i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
        // end stays null for an unknown option or a missing value, so this one test catches those
        // as well as "20x" (stops at x), "" (gives 0) and 3601.
        if (!end || *end || seconds <= 0 || seconds > 3600) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        timeout = std::chrono::seconds(seconds);
    }
    auto started = std::make_shared<Slot<Result<std::shared_ptr<DeviceInitiatedPairingBeaconingSession>>>>();
    DeviceInitiatedPairingBeaconingSession::initiateSession(
        SerialQueue::create("beaconclient"), [started](auto result) { started->put(std::move(result)); },
        [](const DeviceInitiatedPairingBeaconingSessionEvent& event) {
            if (auto show = event.as<DeviceInitiatedPairingBeaconingSessionEvent::show>())
                say("PIN " + show->pin + " device=" + show->sendingDevice.value_or("-"));
            else if (auto failure = event.as<DeviceInitiatedPairingBeaconingSessionEvent::failure>())
                say("DEVICE-PAIRING-FAILED " + errorText(failure->error));
            else
                say("DEVICE-PAIRED");
        });
    auto session = started->take(timeout);
    if (!session) fail("the daemon did not start the session in time");
    // The outer optional is empty on a time-out; a Result without a value means the start was
    // answered with an error.
    if (!*session) fail("beaconing: " + errorText(session->error()));
    say("BEACONING");
    auto ended = std::make_shared<Slot<std::optional<Error>>>();
    session->value()->registerInvalidationHandler(nullptr, [ended](std::optional<Error> e) { ended->put(std::move(e)); });
    // A wait that runs out after 24 hours just starts again; the way out is fail.
    for (;;) {
        if (auto end = ended->take(std::chrono::hours(24)))
            fail("the session ended: " + (*end ? errorText(**end) : std::string("-")));
    }
}
