// A simulated device for tests and the demo: takes control channels over TCP and runs the
// device role of each, showing PINs and answering consent and channel-service requests.
// Prints one line per event (see usage below); stops on SIGINT or SIGTERM.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "BLEPresence.hpp"
#include "DeviceAdverts.hpp"
#include "HostRolePairing.hpp"
#include "OutputLine.hpp"
#include "ServicePortResponder.hpp"
#include "SimulatedDevice.hpp"
#include "SimulatedTunnelListener.hpp"

using namespace tandrel;
using namespace tandrel::sim;

namespace {

// Printed as it stands by usage(); the parser never reads it. An option therefore has to be
// entered both here and in kTakesValue in main, or it is either undocumented or rejected as
// unknown.
const char* kUsage = R"(usage: tandrel-devsim --store DIR [options]
  --store DIR                 pairing store (own identity and paired hosts), made when missing
  --listen ADDRESS            address to listen on (default ::)
  --port PORT                 TCP port (default 0: any free port)
  --pin-fifo PATH             also write each PIN shown as a line to this FIFO (made when missing)
  --pinless                   allow pairing without a PIN
  --no-pair-setup             refuse new pairings (pair-verify only)
  --no-tunnels                refuse incoming tunnel connections
  --share-sensitive-info      include the unique identifiers in the device's description
  --consent MODE              none|accept|decline|challenge|prompt|prompt-then-accept (default accept)
  --on-cancel MODE            answer|drop|reject: how a host's cancel of a pairing is met: cancelled
                              and confirmed (default), the channel ended unanswered, or the
                              pairing rejected by the device and the cancel never answered
  --prompt-ms N               how long a prompt-then-accept prompt stays up (default 100)
  --name NAME, --model MODEL, --udid UDID
                              the device's description (default udid: from the store's identity)
  --properties FILE           device properties as a JSON object (overrides the three above)
  --tunnel-listener-port PORT port of the TLS-PSK tunnel listeners (default 0: any free port)
  --exit-with-parent          stop when the process that started it ends (tests)
  --advertise                 publish the control-channel advert (and, with pair-setup allowed,
                              the manual-pairing advert) through avahi-daemon; then input lines
                              change them: "withdraw", "publish", "flags N", "txt KEY[=VALUE]"
                              (sets or, without value, removes an entry), "drop" (ends every
                              open channel from the device's side), "sleep" (withdraws the
                              adverts, ends every channel and refuses new ones until "wake",
                              which publishes again), "refuse" (refuses new channels, adverts
                              kept, until "accept"); each answered "OK"
  --advert-flags N            the adverts' flags (default 0)
  --pairing-advert-only       publish the manual-pairing advert alone (needs pair-setup allowed)
  --advert-interface IF       publish on this interface only
  --service-listen ADDRESS    also answer the remote-device daemon on this address (each tunnel
                              answers on its own address, port 49152, regardless)
  --service-port PORT         port for --service-listen (default 0: any free port)
  --ble-medium DIR            advertise nearby info on the shared Bluetooth LE medium in DIR; a
                              host's wake request then publishes the on-demand advert
  --ble-ignore-wake           report wake requests but do not answer them
  --portcull-socket PATH      also take control channels on this Unix socket, as the portcull
                              service the device-management library simulator connects to
  --pair-with-host            play a host instead: pair with the first pairable-host advert
                              found, by the PIN read as a line from standard input
  --test-sealing              create remote-unlock keys with a test key provider
  --stall-tunnels             accept tunnel connections but never answer their handshake
Output lines: LISTENING <port>, IDENTITY <id>, CONNECTION #n, STATE #n <state>,
SETUP-COMPLETE #n <state>, PIN <digits>, PIN-SHOWN #n host=<name>, PIN-HIDDEN #n,
CONSENT #n <step>, CANCEL #n <dropped|rejected>, OUTCOME #n <outcome>, LISTENER #n port=<p> key=<hex> ..., INVALIDATED #n <reason>,
ADVERT <type> <registering|established|failed> <name or error>, SERVICE-PORT <port>, REFUSED asleep,
BLE-ADVERT <id> <address>, BLE-WAKE [ignored]
TUNNEL #n established interface=<if> local=<addr> remote=<addr>, TUNNEL #n ended <reason>
)";

// Ends the process with status 2, for --help (called with an empty problem) as well as for bad
// arguments. Because it never returns, callers can test an optional, call this on failure and
// dereference the optional on the next line.
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "tandrel-devsim: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Accepts plain decimal digits from 0 to 65535 and gives nullopt for anything else, signs and
// spaces included. The five-character limit comes first so that std::stoul cannot overflow and
// throw: "99999" gets as far as the range check and fails there, while "100000" is refused by its
// length.
std::optional<std::uint16_t> portFromText(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    unsigned long v = std::stoul(text);
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Publishes the adverts and follows the knobs on stdin until it ends; they stay published
// while the returned object lives.
std::shared_ptr<DeviceAdverts> startAdverts(DeviceAdverts::Settings settings, std::shared_ptr<DirectoryPairingStore> store,
                                            std::shared_ptr<SimulatedDevice> device) {
    // The adverts are created with this same queue, and every command from standard input is run
    // on it too, so a change made by a command does not overlap other work on the queue.
    auto queue = SerialQueue::create("devsim-adverts");
    auto adverts = DeviceAdverts::create(std::move(settings), std::move(store), queue);
    if (!adverts) {
        std::fprintf(stderr, "tandrel-devsim: adverts: %s\n", adverts.error().description().c_str());
        std::exit(1);
    }
    std::shared_ptr<DeviceAdverts> shared = std::move(adverts.value());
    queue->sync([&] { shared->publish(); });
    // The thread can block in getline for as long as standard input stays open, so it is detached
    // and not joined. It holds its own references to the queue, the adverts and the device, which
    // keeps them alive until input ends whatever the caller does with the returned pointer.
    std::thread([queue, shared, device] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command, argument;
            // A missing word leaves its string empty, and words after the second are ignored:
            // "flags 1 x" acts as "flags 1". A blank line gives an empty command, which matches no
            // branch and is answered as unknown.
            words >> command >> argument;
            bool ok = true;
            // The lambda works on this loop's locals by reference and ok is read straight after,
            // so the call has to wait for it to finish. It also means the answer is printed only
            // once the command has been carried out.
            queue->sync([&] {
                if (command == "withdraw") {
                    shared->withdraw();
                } else if (command == "publish") {
                    shared->publish();
                } else if (command == "flags") {
                    auto flags = DnssdAdvertFlags::fromTxtValue(argument);
                    // Text that does not parse leaves the current flags as they were, and the
                    // command is answered with UNKNOWN.
                    if (flags) shared->setFlags(*flags);
                    ok = flags.has_value();
                } else if (command == "drop") {
                    device->dropChannels();
                } else if (command == "sleep") {
                    // The order matters: the adverts go first so that hosts stop finding the
                    // device, and new connections are refused before the open ones are dropped.
                    // With the last two swapped, a host that reconnects at once could get a new
                    // channel in between.
                    shared->withdraw();
                    device->setAsleep(true);
                    device->dropChannels();
                } else if (command == "refuse" || command == "accept") {
                    // Uses the same switch as "sleep" and "wake" but leaves the adverts and the
                    // open channels alone. An "accept" after "sleep" therefore takes connections
                    // again while the adverts stay withdrawn.
                    device->setAsleep(command == "refuse");
                } else if (command == "wake") {
                    // The reverse of "sleep": connections are accepted again before the advert is
                    // back, so a host that follows the new advert at once is not turned away.
                    device->setAsleep(false);
                    shared->publish();
                } else if (command == "txt" && !argument.empty()) {
                    // Splits at the first equals sign, so "txt a=b=c" sets a to "b=c". "txt a="
                    // sets an empty value, whereas "txt a" removes the entry.
                    auto eq = argument.find('=');
                    if (eq == std::string::npos) shared->setTxtEntry(argument, std::nullopt);
                    else shared->setTxtEntry(argument.substr(0, eq), argument.substr(eq + 1));
                } else {
                    ok = false;
                }
            });
            // On success only the command word is echoed, and it is one of the words matched
            // above. Otherwise the whole line is arbitrary input, so it goes through printableLine
            // first.
            say(ok ? "OK " + command : "UNKNOWN " + printableLine(line));
        }
    }).detach();
    return shared;
}

}  // namespace

// Parses all arguments before acting on them, then opens the store, obtains the identity, and
// either plays the host or starts the device with its optional extras and waits for a stop signal.
// Bad usage exits with 2, a failed start with 1 and a requested stop with 0; the host role exits
// with the status pairWithHost returns.
int main(int argc, char** argv) {
    // Before any thread exists, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit this mask. A thread started before this call would still have both
    // signals unblocked, and a SIGTERM delivered to it would kill the process by default action
    // and not reach sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Maps each known option to whether it needs a value; an option not listed here ends in
    // usage().
    static const std::map<std::string, bool> kTakesValue = {
        {"--store", true},      {"--listen", true}, {"--port", true},      {"--pin-fifo", true},
        {"--pinless", false},   {"--no-pair-setup", false}, {"--no-tunnels", false}, {"--share-sensitive-info", false},
        {"--consent", true},    {"--on-cancel", true},  {"--prompt-ms", true}, {"--name", true},     {"--model", true},
        {"--udid", true},       {"--properties", true}, {"--tunnel-listener-port", true}, {"--exit-with-parent", false}, {"--help", false},
        {"--advertise", false}, {"--advert-flags", true}, {"--advert-interface", true},
        {"--pairing-advert-only", false},
        {"--service-listen", true}, {"--service-port", true},
        {"--ble-medium", true}, {"--ble-ignore-wake", false}, {"--portcull-socket", true},
        {"--pair-with-host", false},
        {"--test-sealing", false}, {"--stall-tunnels", false},
    };
    // Options without a value are stored with an empty string, so presence is tested with count()
    // and not by the text. Lookups with [] come only after such a test, because [] on an absent
    // key would insert it and make later count() calls see the option as given. A repeated option
    // keeps its last value.
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        // Only the first equals sign separates, so "--name=a=b" gives the value "a=b".
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto known = kTakesValue.find(arg);
        if (known == kTakesValue.end()) usage("unknown option " + arg);
        if (known->second && value.empty()) {
            // Advancing i here consumes the following argument, so in "--port 5" the 5 is not
            // looked up as an option on the next round.
            if (++i >= argc) usage(arg + " needs a value");
            value = argv[i];
        }
        args[arg] = value;
    }
    if (args.count("--help")) usage("");
    if (args.count("--exit-with-parent")) {
        // A test that crashed must not leave its simulator behind.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() == 1) return 1;
    }
    if (!args.count("--store")) usage("--store is required");

    DeviceSettings settings;
    settings.options.allowsPairSetup = !args.count("--no-pair-setup");
    settings.options.allowsPinlessPairing = args.count("--pinless") > 0;
    settings.options.allowsIncomingTunnelConnections = !args.count("--no-tunnels");
    settings.options.allowsSharingSensitiveInfo = args.count("--share-sensitive-info") > 0;
    settings.testSealing = args.count("--test-sealing") > 0;
    // Set on the class and not through settings, and before the device is created, so that it is
    // in force ahead of any tunnel listener.
    if (args.count("--stall-tunnels")) SimulatedTunnelListener::setStallsAfterConnecting(true);
    if (args.count("--consent")) {
        auto mode = consentModeFromText(args["--consent"]);
        if (!mode) usage("unknown consent mode " + args["--consent"]);
        settings.consent = *mode;
    }
    if (args.count("--on-cancel")) {
        auto mode = cancelModeFromText(args["--on-cancel"]);
        if (!mode) usage("unknown cancel mode " + args["--on-cancel"]);
        settings.onCancel = *mode;
    }
    if (args.count("--prompt-ms")) {
        // Borrows the port parser, so the duration shares its range: 0 to 65535 milliseconds, a
        // little over a minute.
        auto ms = portFromText(args["--prompt-ms"]);
        if (!ms) usage("bad --prompt-ms");
        settings.promptDuration = std::chrono::milliseconds(*ms);
    }
    if (args.count("--tunnel-listener-port")) {
        auto port = portFromText(args["--tunnel-listener-port"]);
        if (!port) usage("bad --tunnel-listener-port");
        settings.tunnelListenerPort = *port;
    }
    // The default goes through the same parser as a given value. Port 0 leaves the choice to the
    // system, so later code asks the device for the port it really got and does not use this
    // number.
    std::optional<std::uint16_t> port = portFromText(args.count("--port") ? args["--port"] : "0");
    if (!port) usage("bad --port");
    settings.pinFifo = args.count("--pin-fifo") ? args["--pin-fifo"] : "";

    auto store = DirectoryPairingStore::open(args["--store"]);
    if (!store) {
        std::fprintf(stderr, "tandrel-devsim: pairing store %s: %s\n", args["--store"].c_str(), store.error().description().c_str());
        return 1;
    }
    settings.store = store.value();
    std::string name = args.count("--name") ? args["--name"] : "Simulated Device";
    std::string model = args.count("--model") ? args["--model"] : "SimDevice1,1";
    // Set before the identity is requested, so that the description is already in place if the
    // identity has to be created.
    settings.store->setIdentityDescription(name, model);
    std::string identifier;
    // The callback fills a local by reference and identifier is tested right after the call, so
    // this relies on the callback having run by then. An error leaves identifier empty, which ends
    // the program with status 1.
    settings.store->copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> identity) {
        if (identity) identifier = identity.value()->identifier;
        else std::fprintf(stderr, "tandrel-devsim: own identity: %s\n", identity.error().description().c_str());
    });
    if (identifier.empty()) return 1;
    if (args.count("--pair-with-host")) {
        // The host role needs only the store and the name; it runs before any device is created or
        // standard input is read for advert commands, so the PIN line has no other reader. The
        // signals are still blocked, hence the set is passed along.
        int status = pairWithHost(store.value(), name, stopSignals);
        // std::_Exit does not flush stdio buffers, so output still held there would be lost
        // without this.
        std::fflush(stdout);
        std::_Exit(status);
    }

    if (args.count("--properties")) {
        // The file replaces only the property set. The name and model from the command line or the
        // defaults are still used for the store's identity description, the adverts and the
        // service port.
        auto properties = DeviceProperties::fromJSONFile(args["--properties"]);
        if (!properties) {
            std::fprintf(stderr, "tandrel-devsim: %s: %s\n", args["--properties"].c_str(), properties.error().description().c_str());
            return 1;
        }
        settings.properties = properties.value();
    } else {
        // Without --udid the identifier is derived from the pairing identity: an identity "abc"
        // gives "SIM-abc".
        settings.properties = DeviceProperties::fromValues({
            {"UserAssignedDeviceName", name},
            {"ProductType", model},
            {"UniqueDeviceID", args.count("--udid") ? args["--udid"] : "SIM-" + identifier},
            {"DeviceClass", "SimDevice"},
            {"ProductVersion", "1.0"},
        });
    }

    auto device = SimulatedDevice::create(std::move(settings), NetHostPort{NetHost::fromText(args.count("--listen") ? args["--listen"] : "::"), *port});
    if (!device) {
        std::fprintf(stderr, "tandrel-devsim: %s\n", device.error().description().c_str());
        return 1;
    }
    device.value()->start();
    if (args.count("--portcull-socket")) {
        if (auto served = device.value()->servePortcull(args["--portcull-socket"]); !served) {
            std::fprintf(stderr, "tandrel-devsim: portcull socket: %s\n", served.error().description().c_str());
            return 1;
        }
    }
    say("IDENTITY " + identifier);
    // Printed after the device has started and the portcull socket, if asked for, is being served,
    // so a test that waits for this line can connect to either. The service port is opened later
    // and has its own line to wait for.
    say("LISTENING " + std::to_string(device.value()->port()));
    std::shared_ptr<ServicePortResponder> servicePort;
    if (args.count("--service-listen")) {
        std::error_code bad;
        // The error_code overload reports a bad address in bad and does not throw. It takes
        // numeric addresses only, so a host name is refused as bad usage.
        auto address = asio::ip::make_address(args["--service-listen"], bad);
        auto servicePortNumber = portFromText(args.count("--service-port") ? args["--service-port"] : "0");
        if (bad || !servicePortNumber) usage("bad --service-listen or --service-port");
        auto responder = ServicePortResponder::open(asio::ip::tcp::endpoint(address, *servicePortNumber), name, identifier);
        if (!responder) {
            std::fprintf(stderr, "tandrel-devsim: %s\n", responder.error().description().c_str());
            return 1;
        }
        // Kept in a variable of main, like the adverts and the Bluetooth LE presence below, so
        // that it outlives this block and stays up until the process exits.
        servicePort = responder.value();
        servicePort->start();
        say("SERVICE-PORT " + std::to_string(servicePort->port()));
    }
    std::shared_ptr<DeviceAdverts> adverts;
    if (args.count("--advertise")) {
        DeviceAdverts::Settings advertSettings{name, model, device.value()->port(), settings.options.allowsPairSetup, {}, {}};
        if (args.count("--advert-flags")) {
            auto flags = DnssdAdvertFlags::fromTxtValue(args["--advert-flags"]);
            if (!flags) usage("bad --advert-flags");
            advertSettings.flags = *flags;
        }
        if (args.count("--pairing-advert-only")) {
            // The manual-pairing advert is published only when pair-setup is allowed. With the
            // control-channel advert switched off as well, there would be nothing left to publish.
            if (!settings.options.allowsPairSetup) usage("--pairing-advert-only needs pair-setup allowed");
            advertSettings.controlChannel = false;
        }
        if (args.count("--advert-interface")) advertSettings.interfaces.push_back(NetInterface{args["--advert-interface"], 0});
        // Also starts the reader of standard input, so the commands, including "drop" and "sleep",
        // work only when --advertise is given.
        adverts = startAdverts(std::move(advertSettings), store.value(), device.value());
    }

    std::shared_ptr<BLEPresence> ble;
    if (args.count("--ble-medium")) {
        // The false stands where the adverts above pass allowsPairSetup, so a wake request does
        // not bring up the manual-pairing advert, whatever the pairing options say.
        DeviceAdverts::Settings onDemand{name, model, device.value()->port(), false, {}, {}};
        if (args.count("--advert-interface")) onDemand.interfaces.push_back(NetInterface{args["--advert-interface"], 0});
        auto started = BLEPresence::start(args["--ble-medium"], store.value(), std::move(onDemand), args.count("--ble-ignore-wake") > 0);
        if (!started) {
            std::fprintf(stderr, "tandrel-devsim: Bluetooth LE medium: %s\n", started.error().description().c_str());
            return 1;
        }
        ble = started.value();
    }

    int signal = 0;
    // The main thread has no further work and sleeps here. The end of standard input does not stop
    // the program; SIGINT or SIGTERM does, including the one sent when the parent process ends.
    sigwait(&stopSignals, &signal);
    say("STOPPING");
    // The queues' threads are still running; leave without tearing them down under them.
    std::_Exit(0);
}
