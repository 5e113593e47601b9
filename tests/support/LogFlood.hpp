#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Netns.hpp"
#include "platform/ipc/IpcMessage.hpp"

// A local user who floods a privileged service with what it refuses, and the lines that cost
// the service: each service writes one line per episode and peer, however long the flood.
namespace tandrel::test {

// Runs as uid and gid 65534 for the given seconds: pipelines one request on a connection of
// its own, and in between sends a packet of random bytes on a fresh connection each time; as
// many more processes do nothing but the latter, as fast as they can.
// Prints "flooded <requests> <garbage connections>" at the end.
inline constexpr const char* kFloodScript = R"(
import os, socket, sys, time
path, packet, seconds, helpers = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
end = time.monotonic() + seconds
def garbage_once():
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(path)
        s.send(b"\0" + os.urandom(63))
        s.close()
        return 1
    except OSError:
        return 0
counts = []
for _ in range(helpers):
    r, w = os.pipe()
    if os.fork() == 0:
        n = 0
        while time.monotonic() < end:
            n += garbage_once()
        os.write(w, str(n).encode())
        os._exit(0)
    os.close(w)
    counts.append(r)
requests = garbage = 0
pipe = None
while time.monotonic() < end:
    try:
        if pipe is None:
            pipe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            pipe.connect(path)
            pipe.setblocking(False)
        for _ in range(64):
            pipe.send(packet)
            requests += 1
    except BlockingIOError:
        pass
    except OSError:
        pipe = None
    try:
        while pipe is not None and pipe.recv(65536):
            pass
    except BlockingIOError:
        pass
    except OSError:
        pipe = None
    garbage += garbage_once()
for r in counts:
    garbage += int(os.read(r, 64) or b"0")
    os.wait()
print("flooded", requests, garbage, flush=True)
time.sleep(600)
)";

// The first packet of a request message: the only one, when it fits.
inline std::string requestPacket(std::string type, IpcValue value) {
    IpcMessage m;
    m.kind = IpcMessageKind::request;
    m.id = 1;
    m.type = std::move(type);
    m.value = std::move(value);
    auto packets = ipcwire::fragment(ipcwire::encode(m).value());
    return std::string(packets.front().begin(), packets.front().end());
}

// The same, as hex.
inline std::string requestPacketHex(std::string type, IpcValue value) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : requestPacket(std::move(type), std::move(value))) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The first of the packets of a request too large for one: a request left half-sent.
inline std::string halfSentRequestPacket() {
    return requestPacket("", IpcValue{{"pad", std::string(ipcwire::kFragmentPayload, 'x')}});
}

// TANDREL_FLOOD_SECONDS replaces the length, for a longer run by hand: the lines must not grow.
// `helpers`: processes that only open garbage connections, so that the flood outpaces the
// service however fast the machine.
inline std::unique_ptr<ChildProcess> startFlood(const std::string& socketPath, const std::string& packetHex, int seconds,
                                                int helpers = 0) {
    if (const char* over = std::getenv("TANDREL_FLOOD_SECONDS"); over && std::atoi(over) > 0) seconds = std::atoi(over);
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", kFloodScript, socketPath,
        packetHex, std::to_string(seconds), std::to_string(helpers)});
}

// A service's command line with its log lines going to `log`.
inline std::vector<std::string> loggingTo(const std::filesystem::path& log, const std::vector<std::string>& argv) {
    std::string command = "TANDREL_LOG_STDERR=1 exec";
    for (const auto& a : argv) command += " '" + a + "'";
    return {"sh", "-c", command + " 2>>'" + log.string() + "'"};
}

inline std::size_t lineCount(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Asks the service with ask (which checks its own answer) until the flood ends, then checks
// that root was answered meanwhile, each time within `slowestAllowed`, and that the flood cost
// at most a few lines of the log.
inline void expectFloodCostsFewLines(ChildProcess& flood, const std::function<void()>& ask,
                                     const std::filesystem::path& log, std::size_t before,
                                     std::chrono::milliseconds slowestAllowed = std::chrono::seconds(5)) {
    std::optional<std::string> flooded;
    std::chrono::steady_clock::duration slowest{};
    int answered = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(flooded = flood.waitFor("flooded ", std::chrono::milliseconds(100))) && std::chrono::steady_clock::now() < giveUp) {
        const auto start = std::chrono::steady_clock::now();
        ask();
        if (testing::Test::HasFatalFailure()) return;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        ++answered;
    }
    ASSERT_TRUE(flooded);
    long requests = 0, garbage = 0;
    std::sscanf(flooded->c_str(), "%ld %ld", &requests, &garbage);
    EXPECT_GT(requests, 100);
    EXPECT_GT(garbage, 10);
    EXPECT_GT(answered, 0);
    std::printf("root answered %d times during the flood, slowest %lld ms\n", answered,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_LT(slowest, slowestAllowed);
    const std::size_t written = lineCount(log) - before;
    std::printf("%zu lines written for %ld refused requests and %ld garbage connections\n", written, requests, garbage);
    EXPECT_LE(written, 30u) << "lines for " << requests << " refused requests and " << garbage << " garbage connections";
}

}  // namespace tandrel::test
