// The host side of the demo: finds a device by browsing DNS-SD (or is given its address),
// pairs with it over TCP using the PIN the device shows,
// reconnects with pair-verify, asks for the device's description over the sealed channel and
// for a tunnel listener, printing each step.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "DirectoryPairingStore.hpp"
#include "HostChannel.hpp"
#include "discovery/DnssdBrowser.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/Data.hpp"
#include "platform/Handle.hpp"

using namespace tandrel;
using namespace tandrel::sim;

namespace {

// The same text serves each usage error in main, which goes to stderr with exit status 2. A step
// that fails later reports on stdout and exits with 1, so a script can tell the two apart.
const char* kUsage = R"(usage: tandrel-demohost [--connect ADDRESS --port PORT] --store DIR [--pin-from PATH] [--name NAME]
  --connect ADDRESS  the device's address (a link-local one with %interface); without it and
                     --port the device is found by browsing for its control-channel advert
  --port PORT        the device's control-channel port
  --store DIR        this host's pairing store, made when missing
  --pin-from PATH    where the PIN shown on the device is read from, a line per PIN: a FIFO,
                     a file or - for standard input (default -)
  --name NAME        the name this host shows the device (default "Demo Host")
)";

// Bounds each single wait, not the run as a whole: the setup, each pairing outcome and each PIN
// line get a fresh 20 seconds.
constexpr std::chrono::seconds kStepTimeout{20};

// Flushes after each line, because stdout is fully buffered when it goes to a pipe and a reader
// there would otherwise see the steps late.
void step(const std::string& text) {
    std::printf("STEP %s\n", printableLine(text).c_str());
    std::fflush(stdout);
}

// Ends the process with _Exit, which runs no destructors and no atexit handlers, so a channel or
// browser still working on another thread is not torn down under it. _Exit need not flush stdio
// either, hence the flush before it.
[[noreturn]] void fail(const std::string& text) {
    std::printf("FAILED %s\n", printableLine(text).c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

std::string describe(const PeerDeviceInfo& info) {
    return "name=\"" + info.name + "\" model=" + info.model + " udid=" + info.udid;
}

// What the browser reported for the chosen device. A null pairing means that no stored pairing
// matched the advert; findDevice then prints "not paired".
struct Found {
    DiscoveredDnssdAdvert advert;
    std::shared_ptr<FXPairedPeer> pairing;
};

// The first device whose control-channel advert a browser reports added.
std::optional<Found> browseForDevice(std::shared_ptr<PairingDataStorageProvider> store) {
    auto queue = SerialQueue::create("demohost-browser");
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Found> found;
    std::shared_ptr<DnssdBrowser> browser;
    // The handler refers to this function's locals, so the browser has to be gone before they are.
    // It is created, started and reset inside blocks on the one queue.
    queue->sync([&] {
        browser = DnssdBrowser::create(DnssdService::default_, false, nullptr, store, DnssdBrowser::Mode::passive);
        browser->setResultsChangedHandler([&](const DnssdBrowser::Change& change) {
            if (change.kind() != DnssdBrowser::Change::Kind::added) return;
            std::lock_guard g(lock);
            // Keeps the first advert; a later one notifies again but changes nothing.
            if (!found) found = Found{change.advert(), change.resolvedPairing()};
            changed.notify_all();
        });
        browser->start(queue);
    });
    {
        std::unique_lock g(lock);
        // The predicate covers spurious wakeups and an advert that arrived before the wait began.
        // The result of the wait is not needed: after a timeout found is still empty, and that is
        // what the caller gets.
        changed.wait_for(g, kStepTimeout, [&] { return found.has_value(); });
    }
    // The lock has to be free here. A handler running on the queue may be waiting for it, and sync
    // would then wait for that handler without end.
    queue->sync([&] { browser.reset(); });
    std::lock_guard g(lock);
    return found;
}

// Returns with a device or not at all, since fail ends the process when the browse times out.
Found findDevice(const std::shared_ptr<PairingDataStorageProvider>& store) {
    step("browsing for " + std::string(rawValue(DnssdService::default_)) + " adverts");
    auto found = browseForDevice(store);
    if (!found) fail("no device advertised itself");
    const auto& a = found->advert;
    step("found \"" + a.userAssignedName().value_or("") + "\" (" + a.model().value_or("?") + ") identifier " + a.identifier() +
         " on " + (a.validInterfaces().empty() ? std::string("no usable interface") : a.validInterfaces()[0].name) +
         (found->pairing ? ", its auth tag verifies against the stored pairing" : ", not paired"));
    return std::move(*found);
}

// A channel to the device: over a transport made from its advert, or to the given address.
std::unique_ptr<HostChannel> channelTo(const std::optional<NetHostPort>& address, const std::shared_ptr<PairingDataStorageProvider>& store,
                                       bool attemptPairVerify, const std::string& name) {
    if (address) return std::make_unique<HostChannel>(*address, attemptPairVerify, store, name);
    // Without an address each call browses afresh, so the pairing channel and the pair-verify
    // channel each start from a newly received advert.
    auto transport = findDevice(store).advert.createTransport(nullptr);
    if (!transport) fail("transport: " + transport.error().description());
    return std::make_unique<HostChannel>(transport.value(), attemptPairVerify, store, name);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args{{"--pin-from", "-"}, {"--name", "Demo Host"}};
    const std::set<std::string> known{"--connect", "--port", "--store", "--pin-from", "--name"};
    // Options come in pairs after the program name, so a well-formed command line has an odd argc:
    // "--store d" gives 3. An even argc means that an option lacks its value.
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        bad = bad || !known.count(argv[i]);
        // Overwrites the defaults set above, and a repeated option keeps its last value. An
        // unknown name is stored too, but bad already leads to the usage text.
        args[argv[i]] = argv[i + 1];
    }
    // The address and the port must be given together or both left out: the counts are 1 and 1, or
    // 0 and 0 to browse.
    if (bad || args.count("--connect") != args.count("--port") || !args.count("--store")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::optional<NetHostPort> device;
    if (args.count("--port")) {
        const std::string& portText = args["--port"];
        // The order of the checks keeps std::stoul from throwing: by the time it runs the text is
        // one to five digits, at most 99999. "123456" fails on length, "65536" on range and "80a"
        // on its letter.
        if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(portText) > 65535) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        device = NetHostPort{NetHost::fromText(args["--connect"]), static_cast<std::uint16_t>(std::stoul(portText))};
    }

    auto opened = DirectoryPairingStore::open(args["--store"]);
    if (!opened) fail("pairing store: " + opened.error().description());
    auto store = opened.value();
    store->setIdentityDescription(args["--name"], "Linux");

    UniqueFd pinSource;
    // Descriptor 0 is standard input. Any other source is owned by pinSource, which has to live as
    // long as pinFd is read.
    int pinFd = 0;
    if (args["--pin-from"] != "-") {
        // Read and write, so that opening a FIFO does not wait for the device to open it.
        pinSource.reset(::open(args["--pin-from"].c_str(), O_RDWR | O_CLOEXEC));
        // Falls back to reading alone, for a file this user may read but not write.
        if (pinSource.get() < 0) pinSource.reset(::open(args["--pin-from"].c_str(), O_RDONLY | O_CLOEXEC));
        if (pinSource.get() < 0) fail("cannot open " + args["--pin-from"]);
        pinFd = pinSource.get();
    }

    if (device) step("connecting to " + args["--connect"] + " port " + args["--port"]);
    {
        // The block ends the pairing channel before the reconnect below opens its own, so the two
        // are not open together.
        auto connected = channelTo(device, store, false, args["--name"]);
        HostChannel& channel = *connected;
        if (!channel.waitForSetup(kStepTimeout)) fail("handshake: the channel ended in state " + channel.state());
        auto info = channel.connection()->peerDeviceInfo();
        step("handshake done, state " + channel.state() + (info ? ", device " + describe(*info) : ""));

        step("pairing: asking the device for a PIN pairing");
        channel.initiatePairing();
        // Success leaves the loop, a failure or a timeout ends the process, and a challenge reads
        // one line and enters it as the PIN. A further challenge therefore takes the next line
        // from the source. Other outcomes are printed and waited past.
        while (true) {
            auto outcome = channel.nextOutcome(kStepTimeout);
            if (!outcome) fail("pairing: no answer from the device");
            step("pairing outcome: " + outcomeText(*outcome));
            if (outcome->as<PairingOutcome::success>()) break;
            if (outcome->as<PairingOutcome::failure>()) fail("pairing: " + outcomeText(*outcome));
            if (!outcome->as<PairingOutcome::challenge>()) continue;
            // The prompt is for a person typing; a FIFO or file needs none.
            if (pinFd == 0) {
                std::printf("Enter the PIN the device shows: ");
                std::fflush(stdout);
            }
            auto pin = readLine(pinFd, kStepTimeout);
            if (!pin) fail("pairing: no PIN to enter");
            step("entering PIN " + *pin);
            if (auto e = channel.attempt(*pin)) fail("pairing: " + e->description());
        }
        step("paired, state " + channel.state());
    }

    step("reconnecting with pair-verify");
    // Uses the same store as the pairing channel, this time with pair-verify attempted, so it
    // relies on the pairing made above.
    auto reconnected = channelTo(device, store, true, args["--name"]);
    HostChannel& verified = *reconnected;
    if (!verified.waitForSetup(kStepTimeout)) fail("pair-verify: the channel ended in state " + verified.state());
    step("pair-verify done, state " + verified.state());
    auto info = verified.requestPeerInfo(kStepTimeout);
    if (!info) fail("device description: " + info.error().description());
    step("device description over the sealed channel: " + describe(info.value()));

    // A fresh key for each run. The demo stops once the listener's port and key are printed and
    // opens no tunnel, so the key is not kept.
    Bytes hostKey = randomBytes(32);
    auto listener = verified.requestTunnelBringup(hostKey, TransportProtocolType::tcp, kStepTimeout);
    if (!listener) fail("tunnel listener: " + listener.error().description());
    step("tunnel listener on port " + std::to_string(listener.value().port) + ", device key " +
         hexEncodedString(listener.value().devicePublicKey));
    step("done");
    std::fflush(stdout);
    // The verified channel is still open here; leaving through _Exit skips its teardown.
    std::_Exit(0);
}
