/*
 * Finds simulated devices over TCP and opens conversations or plain sockets to their services. A
 * lookup or browse opens one session per configured address, and each answer that parses becomes a
 * device object holding the address and that announcement as a snapshot. Later service and
 * heartbeat calls open fresh sessions from the stored address. Sessions go through shared helpers
 * that work on non-blocking sockets against an absolute deadline and report failure through errno.
 */
#include "platform/remotediscovery/Beaconry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/coding/Value.hpp"
#include "platform/pairing/Uuid.hpp"
#include "platform/remotediscovery/RemoteWispFrame.hpp"
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

namespace tandrel {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 0.4 ms left gives 0. A passed deadline also gives 0,
// because poll takes a negative timeout as no limit, and the cap keeps the count within an int.
int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// True can mean an error or hang-up as well as the wanted event; the caller's next socket call
// tells which.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, msUntil(deadline));
        if (n > 0) return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // A signal only restarts the wait, and since the deadline is absolute the next poll gets
        // just the time that remains.
        if (errno != EINTR) return false;
    }
}

UniqueFd connectWithin(const asio::ip::tcp::endpoint& endpoint, Clock::time_point deadline) {
    UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        // A connect still under way reports EINPROGRESS. The socket turns writable once the
        // attempt has ended, in success or failure, so SO_ERROR must be read to learn which.
        if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return {};
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            errno = error ? error : errno;
            return {};
        }
    }
    return fd;
}

bool writeAll(int fd, ByteView data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which would
        // by default end the process. A send may take only part of the data, so done marks where
        // the next one starts.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool readExactly(int fd, std::uint8_t* into, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, into + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, deadline)) return false;
        } else {
            // Zero means the peer closed the stream before size bytes came; recv sets no errno for
            // that, so one is supplied for callers that report it.
            if (n == 0) errno = ECONNRESET;
            return false;
        }
    }
    return true;
}

// Reads exactly one frame, so nothing behind it is taken from the socket.
std::optional<Value> readFrame(int fd, Clock::time_point deadline) {
    std::uint8_t header[kRemoteWispFrameHeaderSize];
    if (!readExactly(fd, header, sizeof header, deadline)) return std::nullopt;
    // The length is big-endian: header bytes 00 00 01 02 give 256 + 2 = 258. It is checked before
    // the body is allocated, so a peer's header cannot demand a buffer above the limit.
    std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                         (std::size_t(header[2]) << 8) | header[3];
    if (length > kRemoteWispMaxMessageSize) {
        errno = EMSGSIZE;
        return std::nullopt;
    }
    Bytes body(length);
    if (!readExactly(fd, body.data(), length, deadline)) return std::nullopt;
    try {
        return decodeCBOR(body);
    } catch (const std::exception&) {
        errno = EPROTO;
        return std::nullopt;
    }
}

bool sendFrame(int fd, const Value& value, Clock::time_point deadline) {
    try {
        return writeAll(fd, encodeRemoteWispFrame(value), deadline);
    } catch (const std::exception&) {
        errno = EMSGSIZE;
        return false;
    }
}

// Opens a session of the simulator's protocol and reads its first answer.
std::optional<std::pair<UniqueFd, Value>> openSession(const asio::ip::tcp::endpoint& endpoint, const Value& hello,
                                                      std::chrono::milliseconds timeout) {
    // Connecting, sending and reading the first answer share this one deadline, so a slow connect
    // leaves less time for the rest.
    auto deadline = Clock::now() + timeout;
    auto fd = connectWithin(endpoint, deadline);
    if (!fd || !sendFrame(fd.get(), hello, deadline)) return std::nullopt;
    auto answer = readFrame(fd.get(), deadline);
    if (!answer) return std::nullopt;
    return std::make_pair(std::move(fd), std::move(*answer));
}

class SimulatedRemoteConnection : public BeaconryRemoteConnection {
public:
    explicit SimulatedRemoteConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    Result<Value> sendWithReply(const Value& message, std::chrono::milliseconds timeout,
                                const OtherMessageHandler& other) override {
        auto deadline = Clock::now() + timeout;
        if (!fd_) return posixError(ECANCELED);
        if (!message.is_object()) return posixError(EINVAL);
        const std::uint64_t id = nextId_++;
        Value request = message;
        request[kRemoteRequestIdKey] = id;
        if (!sendFrame(fd_.get(), request, deadline)) return posixError(errno);
        // Reads until a message carries this id under the reply key. A late reply to an earlier
        // request has another id, so it is handled like any other message. With a limit of 16,
        // others is 0 to 15 for the reported messages, and the 17th onward is dropped silently.
        // None of them extends the deadline.
        for (int others = 0;; ++others) {
            auto received = readFrame(fd_.get(), deadline);
            if (!received) return posixError(errno);
            auto re = received->is_object() ? received->find(kRemoteReplyToKey) : received->end();
            if (re != received->end() && re->is_number_unsigned() && re->get<std::uint64_t>() == id) {
                received->erase(kRemoteReplyToKey);
                return std::move(*received);
            }
            if (other && others < kMaxOtherMessagesReported) other(*received);
        }
    }
    void cancel() override { fd_.reset(); }

private:
    UniqueFd fd_;
    std::uint64_t nextId_ = 1;
};

class SimulatedDevice : public BeaconryDevice {
public:
    SimulatedDevice(asio::ip::tcp::endpoint endpoint, RemoteDeviceAnnouncement announcement,
                    std::chrono::milliseconds timeout)
        : endpoint_(endpoint), announcement_(std::move(announcement)), timeout_(timeout) {}

    // Converting through bytes gives the text one form however it was announced; a UUID that does
    // not parse gives an empty string.
    std::string uuid() const override {
        auto bytes = uuidBytes(announcement_.uuid);
        return bytes ? uuidText(*bytes) : std::string();
    }
    std::string name() const override { return announcement_.name; }
    std::uint32_t type() const override { return static_cast<std::uint32_t>(announcement_.type); }
    std::uint32_t state() const override { return kBeaconryDeviceStateConnected; }
    std::optional<Value> copyProperty(const std::string& name) const override {
        auto it = announcement_.properties.find(name);
        if (it == announcement_.properties.end()) return std::nullopt;
        return *it;
    }
    std::optional<Value> copyProperties() const override { return announcement_.properties; }
    std::optional<std::vector<std::string>> copyServiceNames() const override {
        std::vector<std::string> names;
        for (const auto& entry : announcement_.services) names.push_back(entry.first);
        return names;
    }
    bool hasService(const std::string& name) const override { return announcement_.services.count(name) > 0; }

    // The device answered its announcement a moment ago: it counts as connected.
    void setConnectedCallback(std::function<void()> callback) override { std::thread(std::move(callback)).detach(); }

    void heartbeat(std::function<void(bool)> completion) override {
        // Captures copies rather than this, so the device object may go away while the thread
        // waits. Without an answer the completion is not called; an answer of another kind gives
        // false.
        std::thread([endpoint = endpoint_, timeout = timeout_, completion = std::move(completion)] {
            auto answer = openSession(endpoint, {{"k", "heartbeat"}}, timeout);
            if (answer) completion(remoteWispMessageKind(answer->second) == "heartbeat");
        }).detach();
    }

    UniqueFd createSocket(const std::string& service) override {
        auto session = openSession(endpoint_, {{"k", "connect"}, {"service", service}}, timeout_);
        if (!session) return {};
        if (remoteWispMessageKind(session->second) != "accepted") {
            errno = ECONNREFUSED;
            return {};
        }
        // The receiver expects an ordinary blocking socket.
        int flags = ::fcntl(session->first.get(), F_GETFL);
        // connectWithin opened the socket non-blocking to keep its deadline, so that flag has to
        // be cleared before handing it over.
        if (flags >= 0) ::fcntl(session->first.get(), F_SETFL, flags & ~O_NONBLOCK);
        return std::move(session->first);
    }

    std::unique_ptr<BeaconryRemoteConnection> remoteConnection(const std::string& service) override {
        auto session = openSession(endpoint_, {{"k", "connect"}, {"service", service}}, timeout_);
        if (!session || remoteWispMessageKind(session->second) != "accepted") return nullptr;
        // Unlike in createSocket, the socket stays non-blocking, because the connection's framed
        // reads and writes rely on poll to keep each request's deadline.
        return std::make_unique<SimulatedRemoteConnection>(std::move(session->first));
    }

private:
    asio::ip::tcp::endpoint endpoint_;
    RemoteDeviceAnnouncement announcement_;
    std::chrono::milliseconds timeout_;
};

class NoBeaconry : public Beaconry {
public:
    std::shared_ptr<BeaconryDevice> copyDevice(const std::string&) override { return nullptr; }
    void browse(std::uint32_t, std::function<void(std::shared_ptr<BeaconryDevice>)>,
                std::function<void()> done) override {
        // Runs done from another thread, as the simulated discovery does, so callers see the same
        // order of events with no devices.
        std::thread(std::move(done)).detach();
    }
};

}  // namespace

std::shared_ptr<Beaconry> Beaconry::current() {
    const char* list = std::getenv("TANDREL_SIM_REMOTE_DEVICES");
    if (list && *list) {
        // A list that does not parse falls through to the discovery without devices, just like an
        // unset one.
        if (auto devices = SimulatedRemoteServiceDiscovery::parseDeviceList(list))
            return std::make_shared<SimulatedBeaconry>(std::move(*devices));
    }
    return std::make_shared<NoBeaconry>();
}

SimulatedBeaconry::SimulatedBeaconry(std::vector<asio::ip::tcp::endpoint> devices,
                                     std::chrono::milliseconds deviceTimeout)
    : devices_(std::move(devices)), deviceTimeout_(deviceTimeout) {}

// Addresses are asked one after another, each with its own timeout: three silent devices at the
// default 5 seconds can take about 15 seconds. Those without a usable announcement are left out.
std::vector<std::shared_ptr<BeaconryDevice>> SimulatedBeaconry::presentDevices() const {
    std::vector<std::shared_ptr<BeaconryDevice>> present;
    for (const auto& endpoint : devices_) {
        auto session = openSession(endpoint, {{"k", "browse"}}, deviceTimeout_);
        if (!session) continue;
        if (auto announcement = RemoteDeviceAnnouncement::fromValue(session->second))
            present.push_back(std::make_shared<SimulatedDevice>(endpoint, std::move(*announcement), deviceTimeout_));
    }
    return present;
}

std::shared_ptr<BeaconryDevice> SimulatedBeaconry::copyDevice(const std::string& uuid) {
    // Comparing bytes makes differences in text form irrelevant, and a uuid that does not parse
    // returns null before any device is contacted.
    auto wanted = uuidBytes(uuid);
    if (!wanted) return nullptr;
    for (auto& device : presentDevices())
        if (uuidBytes(device->uuid()) == wanted) return device;
    return nullptr;
}

void SimulatedBeaconry::browse(std::uint32_t type, std::function<void(std::shared_ptr<BeaconryDevice>)> found,
                               std::function<void()> done) {
    // self keeps this object alive until the thread ends, so a shared_ptr must already own it;
    // otherwise shared_from_this throws. All devices are asked before the first found call, so one
    // slow device delays every report.
    std::thread([self = std::static_pointer_cast<SimulatedBeaconry>(shared_from_this()), type,
                 found = std::move(found), done = std::move(done)] {
        for (auto& device : self->presentDevices())
            if (device->type() == type) found(device);
        done();
    }).detach();
}

}  // namespace tandrel
