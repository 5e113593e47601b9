// A command-line client of the daemon on the library's public interface alone (the installed
// headers): lists the devices the daemon knows, pairs with one by the PIN its screen shows,
// unpairs it, shows its state, keeps and uses wake-up tokens and holds a tunnel to it.
// Each event is one output line, for the demo and for tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tandrel/Tandrel.hpp>

#include "Inbox.hpp"
#include "LineInput.hpp"

using tandrel::sim::Inbox;
using tandrel::sim::readLine;

namespace {

// Runs one command per process: main parses the options, picks the command by its name and number
// of arguments, and returns the command's result as the exit status. Commands that act on a listed
// device first get it through findDevice, which browses the daemon's current devices. The library
// answers through handlers, which put their result in a shared Inbox, while the main thread waits
// on that Inbox with a time-out and does the printing. A wait that runs out or an error goes to
// fail, which ends the process at once, so code after such a check can rely on the value.
const char* kUsage = R"(usage: tandrel-democlient COMMAND [OPTIONS]
  browse                      list the devices the daemon knows now
  show UDID                   the state of one device (a device known by that UDID, else a
                              pairable device that resolved to it)
  pair UDID [--pin-from PATH] pair with a device; each PIN it asks for is read as one line
                              from PATH (a FIFO or a file) or - for standard input (default -);
                              a line "cancel" cancels the pairing, as does no line in time;
                              a pairable device also prints the real UDID it resolved to
  unpair UDID [--daemon]      remove the pairing through the device (or, with --daemon,
                              through the daemon by UDID alone)
  token UDID PATH             ask the device for a wake-up token and keep it in PATH
  wake PATH SECONDS           wake the device of the token kept in PATH, waiting at most SECONDS
                              for it to be seen again
  assert UDID                 take a tunnel usage assertion and print the device's tunnel
                              address; hold it until a line "release" or the end of standard
                              input, then release it
  --timeout SECONDS           how long each step may take (default 20; 100 for the assertion)
Output lines: DEVICE <udid> name="..." connection=... auth=... connectionFlags=0x.. authFlags=0x..,
LISTED <n>, MODEL <model>, RESOLVED <udid>, TUNNEL <address>, KVS <description>, STEP <text>,
CHALLENGE lastAttemptIncorrect=<bool> [throttle=<seconds>], CANCELLED, CANCEL-FAILED <why>,
PAIRED <udid>, UNPAIRED <udid>,
REMOTE-DEVICE name="..." uuid=<uuid>, HELD <id>, RELEASED <id>, INVALIDATED <why>,
FAILED <why> (then exit status 1); exit status 2 for a bad command line.
)";

// Set at most while main parses the options, before a command runs. It bounds each wait
// separately, so a command with several steps can take several times as long.
std::chrono::seconds stepTimeout{20};

// One event per line; text from a peer (a name, an error's description) cannot start a line of
// its own.
void say(std::string line) {
    static std::mutex lock;
    // A device named "a\nPAIRED x" is printed as "a?PAIRED x". The cast matters where char is
    // signed: bytes of 0x80 and above would be negative there, and every UTF-8 name would turn
    // into question marks.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    std::lock_guard<std::mutex> g(lock);
    // The newline is added after the replacement loop, which would otherwise turn it into '?'. The
    // flush lets a reader on a pipe see each event at once, and fail depends on it because _Exit
    // does not flush stdout.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Ends without running destructors, so handlers and threads that are still active do not hold up
// the exit. Being noreturn, it also lets findDevice and pair end without a return value.
[[noreturn]] void fail(const std::string& text) {
    say("FAILED " + text);
    std::_Exit(1);
}

std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string errorText(const TDError& e) { return std::to_string(e.code()) + " " + e.description(); }

// Collects devices one by one through the first handler until the second one reports the end of
// the listing, with or without an error. A failure ends the process, so an empty result means that
// no device was listed.
std::vector<TDConnectableDevice> currentDevices() {
    // Shared with the handlers: the library may still hold them after this returns.
    struct Found {
        Inbox<std::optional<TDError>> ended;
        std::mutex lock;
        std::vector<TDConnectableDevice> devices;
    };
    auto found = std::make_shared<Found>();
    TDConnectableDeviceBrowser browser(
        TDQueue(),
        [found](TDConnectableDevice device) {
            std::lock_guard<std::mutex> g(found->lock);
            found->devices.push_back(std::move(device));
        },
        [found](std::optional<TDError> error) { found->ended.put(std::move(error)); });
    browser.startBrowsingForCurrentDevices();
    auto end = found->ended.take(stepTimeout);
    if (!end) {
        browser.cancel();
        fail("the daemon did not list its devices in time");
    }
    // The outer optional says whether the listing ended in time, the inner one whether it ended
    // with an error.
    if (*end) fail("browsing failed: " + errorText(**end));
    // The handlers share the list and may outlive this call, so it is copied under the lock.
    std::lock_guard<std::mutex> g(found->lock);
    return found->devices;
}

// A device known by that UDID comes before a pairable device that resolved to it.
TDConnectableDevice findDevice(const std::string& udid) {
    // Two passes are needed: in one pass, a pairable device resolved to this UDID would win if it
    // were listed before the device known by it. A device without a UDID matches nothing, since an
    // empty optional never equals a string.
    auto devices = currentDevices();
    for (auto& device : devices)
        if (device.udid() == udid) return device;
    for (auto& device : devices)
        if (device.resolvedUDID() == udid) return device;
    fail("no device with UDID " + udid);
}

std::string yesNo(bool b) { return b ? "true" : "false"; }

// Takes the flags from the caller, so that the text describes the same reading that printDevice
// prints in hex. Connected is tested first and wins if the available flag is set too.
std::string connectionText(const TDConnectableDevice& device, TDConnectableDeviceConnectionFlags flags) {
    const bool attached = flags & TDConnectableDeviceConnectionFlagAttachedPhysically;
    if (flags & TDConnectableDeviceConnectionFlagConnected) {
        auto remote = device.trustedBCYDeviceInfo();
        // The device's info can be absent even with the connected flag set; "-" then stands in its
        // place.
        return "connected(bcyDeviceInfo: " + (remote ? remote->name() + " " + remote->uuid().text() : std::string("-")) +
               ", attachedPhysically: " + yesNo(attached) + ")";
    }
    if (flags & TDConnectableDeviceConnectionFlagAvailable) return "available(attachedPhysically: " + yesNo(attached) + ")";
    return "unavailable";
}

// Authenticated wins over pairing if both flags are set. The digit in brackets is 1 with the
// TypeOne flag and 0 without it.
std::string authText(TDConnectableDeviceAuthFlags flags) {
    if (flags & TDConnectableDeviceAuthFlagAuthenticated)
        return std::string("authenticated(") + (flags & TDConnectableDeviceAuthFlagTypeOne ? "1" : "0") + ")";
    if (flags & TDConnectableDeviceAuthFlagPairing) return "manualPairingInProgress";
    return "unauthenticated";
}

void printDevice(const TDConnectableDevice& device) {
    // Each set of flags is read once, because a second read could differ and leave the words and
    // the hex value of one line in disagreement.
    const auto connection = device.connectionFlags();
    const auto auth = device.authFlags();
    say("DEVICE " + device.udid().value_or("-") + " name=\"" + device.name() + "\" connection=" +
        connectionText(device, connection) + " auth=" + authText(auth) + " connectionFlags=" + hex(connection) +
        " authFlags=" + hex(auth));
}

// Gives the IPv6 address as text, or nothing if the device has no tunnel address, has one of
// another family, or the conversion fails. The text holds the address alone, without port or
// scope.
std::optional<std::string> tunnelAddress(const TDConnectableDevice& device) {
    auto storage = device.copyTunnelAddressSockaddrStorage();
    if (!storage || storage->ss_family != AF_INET6) return std::nullopt;
    sockaddr_in6 in6{};
    // Copied into a sockaddr_in6 rather than read through a cast pointer, which keeps clear of the
    // aliasing rules. sockaddr_storage is large enough for this read by definition.
    std::memcpy(&in6, &*storage, sizeof in6);
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

int browse() {
    auto devices = currentDevices();
    for (const auto& device : devices) printDevice(device);
    // Printed after the last DEVICE line, so a reader knows that the list is complete; with no
    // devices it is "LISTED 0".
    say("LISTED " + std::to_string(devices.size()));
    return 0;
}

int show(const std::string& udid) {
    auto device = findDevice(udid);
    printDevice(device);
    // This and the lines below appear only if the device has the value, so a missing line means it
    // was absent.
    if (auto model = device.model()) say("MODEL " + *model);
    if (auto resolved = device.resolvedUDID()) say("RESOLVED " + *resolved);
    if (auto address = tunnelAddress(device)) say("TUNNEL " + *address);
    if (auto kvs = device.deviceKVS()) say("KVS " + kvs->description());
    return 0;
}

// Starts the pairing, then handles one outcome after another until success, a failure or a
// time-out. Challenges and consent keep the loop going; a wrong PIN shows up as a further
// challenge.
int pair(const std::string& udid, const std::string& pinFrom) {
    int pinFd = STDIN_FILENO;
    if (pinFrom != "-") {
        // Read-write keeps a FIFO from reporting the end when a writer closes between PINs.
        pinFd = ::open(pinFrom.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        // Opening read-write means that PATH must be writable as well as readable, even if it is a
        // plain file.
        if (pinFd < 0) fail("cannot open " + pinFrom + ": " + std::strerror(errno));
    }
    auto device = findDevice(udid);
    say("STEP pairing with " + udid);
    auto outcomes = std::make_shared<Inbox<std::pair<TDPairingOutcome, TDPairingOutcomeInfo>>>();
    device.pairAllowingHostSideInteraction(true, TDQueue(), [outcomes](TDPairingOutcome outcome, TDPairingOutcomeInfo info) {
        outcomes->put({outcome, std::move(info)});
    });
    // Gives the library up to stepTimeout to answer the cancellation before the process ends. The
    // output is CANCELLED or CANCEL-FAILED, or neither if no answer comes, and then FAILED with
    // the reason. It never returns, so the code after its calls may use the value just checked.
    auto cancelAndFail = [&](const std::string& why) {
        auto cancelled = std::make_shared<Inbox<std::optional<TDError>>>();
        device.cancelPairingAttempt(TDQueue(), [cancelled](std::optional<TDError> e) { cancelled->put(std::move(e)); });
        if (auto answer = cancelled->take(stepTimeout)) say(*answer ? "CANCEL-FAILED " + errorText(**answer) : "CANCELLED");
        fail(why);
    };
    while (true) {
        // The time-out starts afresh for each outcome, and the wait for a PIN has one of its own.
        auto outcome = outcomes->take(stepTimeout);
        if (!outcome) cancelAndFail("the pairing did not progress in time");
        const auto& [kind, info] = *outcome;
        switch (kind) {
        case TDPairingOutcome::challenge: {
            std::string line = "CHALLENGE lastAttemptIncorrect=" + yesNo(info.lastChallengeAttemptIncorrect.value_or(false));
            // The throttle is only reported; whoever supplies the PIN has to do the waiting.
            if (info.challengeThrottleSeconds) line += " throttle=" + std::to_string(*info.challengeThrottleSeconds);
            say(line);
            auto pin = readLine(pinFd, stepTimeout);
            if (!pin) cancelAndFail("no PIN was given");
            if (*pin == "cancel") cancelAndFail("the pairing was cancelled");
            // Only hands the PIN over. Whether it was right arrives as the next outcome, which the
            // loop picks up after the break leaves the switch.
            device.enterPinCode(*pin);
            break;
        }
        case TDPairingOutcome::awaitingUserConsent:
            say("STEP waiting for the device's user to consent");
            break;
        case TDPairingOutcome::success: {
            say("PAIRED " + udid);
            printDevice(device);
            // Printed only if the resolved UDID adds something: a device without a UDID that
            // resolved to A gives "RESOLVED A", while one whose UDID is already A gives nothing.
            if (auto resolved = device.resolvedUDID(); resolved && resolved != device.udid()) say("RESOLVED " + *resolved);
            return 0;
        }
        // Takes every other outcome as final. One without an error is reported by its number, as
        // in "outcome 5".
        default:
            fail("pairing: " + (info.error ? errorText(*info.error) : std::string("outcome ") +
                                                                       std::to_string(static_cast<int>(kind))));
        }
    }
}

int unpair(const std::string& udid, bool throughDaemon) {
    auto done = std::make_shared<Inbox<std::optional<TDError>>>();
    auto handler = [done](std::optional<TDError> e) { done->put(std::move(e)); };
    TDQueue queue("democlient-unpair");
    // The daemon's way uses the UDID alone and skips findDevice, so the device need not be in the
    // current list. The other way fails if it is not.
    if (throughDaemon) {
        TDConnectableDevice::unpairDevice(udid, queue, handler);
    } else {
        findDevice(udid).unpair(queue, handler);
    }
    auto result = done->take(stepTimeout);
    if (!result) fail("unpairing did not finish in time");
    // An empty inner optional is the success answer.
    if (*result) fail("unpairing: " + errorText(**result));
    say("UNPAIRED " + udid);
    return 0;
}

// Formats bytes as lower-case hex pairs joined by colons: 0a and ff give "0a:ff", and no bytes
// give an empty text.
std::string hexMAC(const TDBytes& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b);
        out += (out.empty() ? "" : ":") + std::string(two);
    }
    return out;
}

int token(const std::string& udid, const std::string& path) {
    auto device = findDevice(udid);
    auto done = std::make_shared<Inbox<std::pair<std::optional<TDDeviceWakeupToken>, std::optional<TDError>>>>();
    device.requestWakeupToken(TDQueue(), [done](std::optional<TDDeviceWakeupToken> t, std::optional<TDError> e) {
        done->put({std::move(t), std::move(e)});
    });
    auto result = done->take(stepTimeout);
    if (!result) fail("no wake-up token in time");
    // The error is looked at first; the token is read only when there is none.
    if (result->second) fail("wake-up token: " + errorText(*result->second));
    const auto& t = *result->first;
    auto data = t.data();
    if (!data) fail("the wake-up token has no serialised form");
    // Written beside its place and renamed over it, readable by its owner only.
    const std::string temporary = path + ".tmp";
    // The temporary name is in the same directory because rename cannot cross file systems. Until
    // the rename, a token already kept at path stays whole.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, so a truncated token never replaces the old one.
    bool written = fd >= 0 && ::write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size());
    // fsync comes before the rename, so that the name does not point to the new file before its
    // contents are on disk. The test of fd keeps a failed open from reaching fsync.
    written = fd >= 0 && ::fsync(fd) == 0 && written;
    if (fd >= 0) ::close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved before unlink, which can change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        fail("cannot write " + path + ": " + std::strerror(error));
    }
    // Prints what the token describes, not its serialised bytes, which go only to the file.
    say("TOKEN udid=" + t.targetUDID() + " mac=" + hexMAC(t.targetMACAddress()) +
        " index=" + std::to_string(t.networkInterfaceIndex()) + " version=" + std::to_string(t.tokenVersion()));
    return 0;
}

int wake(const std::string& path, const std::string& seconds) {
    char* end = nullptr;
    unsigned long timeout = std::strtoul(seconds.c_str(), &end, 10);
    // An empty text needs its own test, because strtoul gives 0 for it with *end at the
    // terminator. The upper limit protects the cast to 32 bits below: with a 64-bit unsigned long,
    // 4294967296 would otherwise become 0.
    if (seconds.empty() || *end || timeout > 0xFFFFFFFFul) fail("bad time-out " + seconds);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path + ": " + std::strerror(errno));
    TDBytes data;
    // A token is a few hundred bytes; anything far larger is no token.
    constexpr std::size_t kLimit = 64 * 1024;
    // Reads at most one byte more than the limit, 65537 in all, which is enough to tell a file
    // that is too large from one of exactly 65536 bytes. get does not skip white space, so binary
    // data arrives unchanged.
    for (char c; data.size() <= kLimit && in.get(c);) data.push_back(static_cast<std::uint8_t>(c));
    if (data.size() > kLimit) fail("cannot read " + path + ": larger than " + std::to_string(kLimit) + " bytes");
    std::optional<TDError> error;
    auto t = TDDeviceWakeupToken::createFromData(data, error);
    if (!t) fail("no wake-up token in " + path + ": " + (error ? errorText(*error) : std::string("-")));
    auto done = std::make_shared<Inbox<std::optional<TDError>>>();
    say("STEP waking " + t->targetUDID());
    t->wakeDevice(TDQueue("democlient-wake"), static_cast<std::uint32_t>(timeout),
                  [done](std::optional<TDError> e) { done->put(std::move(e)); });
    // stepTimeout bounds this wait by itself, while SECONDS goes only to wakeDevice. A wake of 60
    // seconds therefore needs a --timeout above 60 to be waited out.
    auto result = done->take(stepTimeout);
    if (!result) fail("the wake did not finish in time");
    if (*result) fail("waking: " + errorText(**result));
    say("WOKEN " + t->targetUDID());
    return 0;
}

// timeout is empty unless --timeout was given. That is how this command can have a longer default
// than stepTimeout, whose value alone does not show whether the user chose it.
int holdAssertion(const std::string& udid, std::optional<std::chrono::seconds> timeout) {
    auto device = findDevice(udid);
    say("STEP asserting " + udid);
    using Answer = std::pair<std::optional<TDTunnelUsageAssertion>, std::optional<TDError>>;
    auto answers = std::make_shared<Inbox<Answer>>();
    device.createTunnelUsageAssertion(TDQueue(), [answers](std::optional<TDTunnelUsageAssertion> a, std::optional<TDError> e) {
        answers->put({std::move(a), std::move(e)});
    });
    // A bring-up may take up to the daemon's own 90-second deadline.
    auto answer = answers->take(timeout.value_or(std::chrono::seconds(100)));
    if (!answer) fail("the assertion was not answered in time");
    if (answer->second || !answer->first) fail("assertion: " + (answer->second ? errorText(*answer->second) : "-"));
    auto assertion = std::move(*answer->first);
    // Drops the moved-from remains, leaving assertion as the one object here that stands for the
    // hold.
    answer.reset();
    // A holder sees its device connected, with the tunnel's address.
    auto address = tunnelAddress(device);
    if (!address) fail("the device shows no tunnel address");
    auto remote = assertion.trustedBCYDeviceInfo();
    say("TUNNEL " + *address);
    say("REMOTE-DEVICE name=\"" + remote.name() + "\" uuid=" + remote.uuid().text());
    // The public interface names an assertion by nothing else: the device and the tunnel.
    const std::string id = udid + " " + *address;
    say("HELD " + id);

    // Both the library's invalidation handler and the input thread write to this one Inbox, so a
    // single wait covers either way of ending.
    auto events = std::make_shared<Inbox<std::string>>();
    assertion.registerInvalidationHandler(TDQueue("democlient-assertion"), [events](std::optional<TDError> e) {
        events->put(e ? "INVALIDATED " + errorText(*e) : std::string("INVALIDATED"));
    });
    // Detached because it may still be blocked reading input when the function returns. It
    // captures only the shared Inbox, which stays valid for as long as the thread holds it.
    std::thread([events] {
        while (true) {
            auto line = readLine(STDIN_FILENO, std::chrono::hours(24));
            // Getting no line counts as a release; a line with any other text is ignored.
            if (!line || *line == "release") break;
        }
        events->put("release");
    }).detach();
    auto event = events->take(std::chrono::hours(24 * 365));
    // An invalidation ends the command with status 1 and a line such as "FAILED INVALIDATED ...".
    // Otherwise the assertion is released here, before RELEASED is printed.
    if (event && *event != "release") fail(*event);
    assertion.releaseAssertion();
    say("RELEASED " + id);
    return 0;
}

// Called only from main before a command starts, so status 2 means that nothing was asked of the
// daemon.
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
        // An option that needs a value but comes last fails this test and the next one, and ends
        // in usage through the "--" branch.
        if (a == "--pin-from" && i + 1 < args.size()) {
            pinFrom = args[++i];
        } else if (a == "--timeout" && i + 1 < args.size()) {
            char* end = nullptr;
            long seconds = std::strtol(args[++i].c_str(), &end, 10);
            // Rejects "5x" by the leftover x, and an empty value because it gives 0. The accepted
            // range is 1 to 3600 seconds.
            if (*end || seconds <= 0 || seconds > 3600) usage();
            stepTimeout = std::chrono::seconds(seconds);
            // Kept in addition to stepTimeout so that holdAssertion can tell a given time-out from
            // the default.
            timeout = stepTimeout;
        } else if (a == "--daemon") {
            // Options may stand anywhere, and a command that has no use for one ignores it.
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
    if (positional.size() == 3 && command == "token") return token(positional[1], positional[2]);
    if (positional.size() == 3 && command == "wake") return wake(positional[1], positional[2]);
    // From here on positional[1] exists. Commands with one or three arguments were dealt with
    // above, so a wrong count for those ends here too, as does "browse" with two extra words; with
    // one extra word it reaches the last usage call.
    if (positional.size() != 2) usage();
    if (command == "show") return show(positional[1]);
    if (command == "pair") return pair(positional[1], pinFrom);
    if (command == "unpair") return unpair(positional[1], throughDaemon);
    if (command == "assert") return holdAssertion(positional[1], timeout);
    usage();
}
