// The host side of the demo: pairs with a device over TCP using the PIN the device shows,
// reconnects with pair-verify, asks for the device's description over the sealed channel and
// for a tunnel listener, printing each step.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "DirectoryPairingStore.hpp"
#include "HostChannel.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/Data.hpp"
#include "platform/Handle.hpp"

using namespace tandrel;
using namespace tandrel::sim;

namespace {

const char* kUsage = R"(usage: tandrel-demohost --connect ADDRESS --port PORT --store DIR [--pin-from PATH] [--name NAME]
  --connect ADDRESS  the device's address (a link-local one with %interface)
  --port PORT        the device's control-channel port
  --store DIR        this host's pairing store, made when missing
  --pin-from PATH    where the PIN shown on the device is read from, a line per PIN: a FIFO,
                     a file or - for standard input (default -)
  --name NAME        the name this host shows the device (default "Demo Host")
)";

constexpr std::chrono::seconds kStepTimeout{20};

void step(const std::string& text) {
    std::printf("STEP %s\n", printableLine(text).c_str());
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
    std::printf("FAILED %s\n", printableLine(text).c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// One line from fd, waiting at most the step timeout.
std::optional<std::string> readLine(int fd) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + kStepTimeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        if (line.size() < 64) line.push_back(c);
    }
}

std::string describe(const PeerDeviceInfo& info) {
    return "name=\"" + info.name + "\" model=" + info.model + " udid=" + info.udid;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args{{"--pin-from", "-"}, {"--name", "Demo Host"}};
    const std::set<std::string> known{"--connect", "--port", "--store", "--pin-from", "--name"};
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        bad = bad || !known.count(argv[i]);
        args[argv[i]] = argv[i + 1];
    }
    if (bad || !args.count("--connect") || !args.count("--port") || !args.count("--store")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& portText = args["--port"];
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portText) > 65535) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    NetHostPort device{NetHost::fromText(args["--connect"]), static_cast<std::uint16_t>(std::stoul(portText))};

    auto opened = DirectoryPairingStore::open(args["--store"]);
    if (!opened) fail("pairing store: " + opened.error().description());
    auto store = opened.value();
    store->setIdentityDescription(args["--name"], "Linux");

    UniqueFd pinSource;
    int pinFd = 0;
    if (args["--pin-from"] != "-") {
        // Read and write, so that opening a FIFO does not wait for the device to open it.
        pinSource.reset(::open(args["--pin-from"].c_str(), O_RDWR | O_CLOEXEC));
        if (pinSource.get() < 0) pinSource.reset(::open(args["--pin-from"].c_str(), O_RDONLY | O_CLOEXEC));
        if (pinSource.get() < 0) fail("cannot open " + args["--pin-from"]);
        pinFd = pinSource.get();
    }

    step("connecting to " + args["--connect"] + " port " + portText);
    {
        HostChannel channel(device, false, store, args["--name"]);
        if (!channel.waitForSetup(kStepTimeout)) fail("handshake: the channel ended in state " + channel.state());
        auto info = channel.connection()->peerDeviceInfo();
        step("handshake done, state " + channel.state() + (info ? ", device " + describe(*info) : ""));

        step("pairing: asking the device for a PIN pairing");
        channel.initiatePairing();
        while (true) {
            auto outcome = channel.nextOutcome(kStepTimeout);
            if (!outcome) fail("pairing: no answer from the device");
            step("pairing outcome: " + outcomeText(*outcome));
            if (outcome->as<PairingOutcome::success>()) break;
            if (outcome->as<PairingOutcome::failure>()) fail("pairing: " + outcomeText(*outcome));
            if (!outcome->as<PairingOutcome::challenge>()) continue;
            if (pinFd == 0) {
                std::printf("Enter the PIN the device shows: ");
                std::fflush(stdout);
            }
            auto pin = readLine(pinFd);
            if (!pin) fail("pairing: no PIN to enter");
            step("entering PIN " + *pin);
            if (auto e = channel.attempt(*pin)) fail("pairing: " + e->description());
        }
        step("paired, state " + channel.state());
    }

    step("reconnecting with pair-verify");
    HostChannel verified(device, true, store, args["--name"]);
    if (!verified.waitForSetup(kStepTimeout)) fail("pair-verify: the channel ended in state " + verified.state());
    step("pair-verify done, state " + verified.state());
    auto info = verified.requestPeerInfo(kStepTimeout);
    if (!info) fail("device description: " + info.error().description());
    step("device description over the sealed channel: " + describe(info.value()));

    Bytes hostKey = randomBytes(32);
    auto listener = verified.requestTunnelBringup(hostKey, TransportProtocolType::tcp, kStepTimeout);
    if (!listener) fail("tunnel listener: " + listener.error().description());
    step("tunnel listener on port " + std::to_string(listener.value().port) + ", device key " +
         hexEncodedString(listener.value().devicePublicKey));
    step("done");
    std::fflush(stdout);
    std::_Exit(0);
}
