// One client session through the library's public interface, in one process, run by tests:
//   tandrel-sessionclient <device name> <udid it resolves to>
// Browses for all devices and keeps the browser open, pairs with the named pairable device (each
// PIN it asks for is read as one line of standard input), waits for the paired device under its
// UDID, takes a tunnel usage assertion on it and releases it, unpairs it and cancels the browser.
// Prints one line per step (FOUND, CHALLENGE, PAIRED, AUTHENTICATED, TUNNEL, RELEASED, UNPAIRED,
// CANCELLED), then DONE; FAILED <why> and exit status 1 otherwise.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Tandrel.hpp>

#include "Inbox.hpp"

namespace {

using tandrel::sim::Inbox;

constexpr std::chrono::seconds kStep{60};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
    say("FAILED " + why);
    std::_Exit(1);
}

std::string errorText(const std::optional<TDError>& e) { return e ? std::to_string(e->code()) + " " + e->description() : "-"; }

// The first device the browser finds (or found) for which `wanted` holds within two minutes.
TDConnectableDevice awaitDevice(Inbox<TDConnectableDevice>& found, std::vector<TDConnectableDevice>& seen,
                                const std::function<bool(const TDConnectableDevice&)>& wanted, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        // A device found earlier may have changed since.
        for (const auto& d : seen)
            if (wanted(d)) return d;
        if (auto device = found.take(std::chrono::milliseconds(100))) seen.push_back(std::move(*device));
    }
    fail("no " + what);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string name = argv[1], udid = argv[2];
    const TDQueue queue("sessionclient");

    auto found = std::make_shared<Inbox<TDConnectableDevice>>();
    auto cancelled = std::make_shared<Inbox<std::optional<TDError>>>();
    TDConnectableDeviceBrowser browser(
        queue, [found](TDConnectableDevice device) { found->put(std::move(device)); },
        [cancelled](std::optional<TDError> error) { cancelled->put(std::move(error)); });
    browser.startBrowsing();

    std::vector<TDConnectableDevice> seen;
    auto pairable = awaitDevice(
        *found, seen, [&](const TDConnectableDevice& d) { return d.name() == name && d.wirelesslyPairableDevice(); },
        "pairable device named " + name);
    say("FOUND " + pairable.udid().value_or("-"));

    auto outcomes = std::make_shared<Inbox<std::pair<TDPairingOutcome, TDPairingOutcomeInfo>>>();
    pairable.pairAllowingHostSideInteraction(true, queue, [outcomes](TDPairingOutcome outcome, TDPairingOutcomeInfo info) {
        outcomes->put({outcome, std::move(info)});
    });
    for (bool paired = false; !paired;) {
        auto outcome = outcomes->take(kStep);
        if (!outcome) fail("the pairing did not progress in time");
        switch (outcome->first) {
        case TDPairingOutcome::challenge: {
            say("CHALLENGE");
            std::string pin;
            if (!std::getline(std::cin, pin)) fail("no PIN was given");
            pairable.enterPinCode(pin);
            break;
        }
        case TDPairingOutcome::success:
            paired = true;
            break;
        default:
            fail("pairing: " + errorText(outcome->second.error));
        }
    }
    say("PAIRED");

    // Reached by pair-verify under its UDID.
    auto device = awaitDevice(
        *found, seen,
        [&](const TDConnectableDevice& d) { return d.udid() == udid && (d.authFlags() & TDConnectableDeviceAuthFlagAuthenticated); },
        "authenticated device " + udid);
    say("AUTHENTICATED");

    {
        using Answer = std::pair<std::optional<TDTunnelUsageAssertion>, std::optional<TDError>>;
        auto answers = std::make_shared<Inbox<Answer>>();
        device.createTunnelUsageAssertion(queue, [answers](std::optional<TDTunnelUsageAssertion> a, std::optional<TDError> e) {
            answers->put({std::move(a), std::move(e)});
        });
        // A bring-up may take up to the daemon's own 90-second deadline.
        auto answer = answers->take(std::chrono::seconds(100));
        if (!answer) fail("the assertion was not answered in time");
        if (!answer->first) fail("assertion: " + errorText(answer->second));
        say("TUNNEL");
        answer->first->releaseAssertion();
        say("RELEASED");
    }

    // Sent after the release on the same connection: its answer comes after the release's.
    auto unpaired = std::make_shared<Inbox<std::optional<TDError>>>();
    device.unpair(queue, [unpaired](std::optional<TDError> e) { unpaired->put(std::move(e)); });
    auto result = unpaired->take(kStep);
    if (!result) fail("unpairing did not finish in time");
    if (*result) fail("unpairing: " + errorText(*result));
    say("UNPAIRED");

    browser.cancel();
    auto end = cancelled->take(kStep);
    if (!end) fail("the browser did not end");
    if (*end) fail("the browser ended with " + errorText(*end));
    // What the cancellation queued behind itself runs before the process ends.
    auto settled = std::make_shared<Inbox<bool>>();
    queue.async([queue, settled] { queue.async([settled] { settled->put(true); }); });
    if (!settled->take(kStep)) fail("the browser's queue did not settle");
    say("CANCELLED");
    say("DONE");
    return 0;
}
