/*
 * Watches a fixed list of device addresses and turns what they announce into browser events.
 * browse creates a Browse with one Watch per address; open connects and sends a browse hello,
 * received handles the announcements, and ended resets the watch and schedules another open, so a
 * device that is away is tried again and again. Once started, the watches are used on the browse's
 * own queue, while events go to the queue named in the request. Releasing the returned token stops
 * a browse silently, whereas cancelBrowsers also reports a cancelled event.
 */
#include "platform/remotediscovery/SimulatedRemoteServiceDiscovery.hpp"

#include <atomic>
#include <charconv>
#include <limits>

#include "platform/log/Logger.hpp"
#include "platform/remotediscovery/RemoteWispPeerConnectionImpl.hpp"

namespace tandrel {

namespace {

const Logger& discoverySimLog() {
    static const Logger l(kLogSubsystem, "remotedevicesim");
    return l;
}

// Takes an IP literal and a port, with IPv6 normally in brackets. Host names are not resolved and
// give nullopt.
std::optional<asio::ip::tcp::endpoint> parseEndpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:5000" the bracket closes at index 4 and the colon is at 5, so the host is the
        // 3 characters from 1, "::1", and the port starts at 6.
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::uint16_t number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Refuses an empty port, trailing text as in "80x", numbers beyond 16 bits such as 70000, and
    // 0, which cannot be connected to.
    if (ec != std::errc() || end != port.data() + port.size() || number == 0) return std::nullopt;
    std::error_code bad;
    auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    return asio::ip::tcp::endpoint(address, number);
}

const VuvaroRivezoBrowserEvent& cancelledEvent() {
    static const VuvaroRivezoBrowserEvent event(VuvaroRivezoBrowserEvent::cancelled{});
    return event;
}

}  // namespace

// Name, type and services are required. Properties and uuid may be absent, but if present must
// have the right type. One mismatch rejects the whole announcement, so callers do not see a partly
// filled one.
std::optional<RemoteDeviceAnnouncement> RemoteDeviceAnnouncement::fromValue(const Value& value) {
    if (remoteWispMessageKind(value) != "device") return std::nullopt;
    auto name = value.find("name");
    auto type = value.find("type");
    auto services = value.find("services");
    if (name == value.end() || !name->is_string()) return std::nullopt;
    // toValue writes the type as 32 bits, so 4294967295 is accepted and 4294967296 refused.
    // Whether the number is a known device type is not checked.
    if (type == value.end() || !type->is_number_unsigned() ||
        type->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    if (services == value.end() || !services->is_object()) return std::nullopt;
    RemoteDeviceAnnouncement a{name->get<std::string>(), static_cast<RemoteDeviceType>(type->get<std::uint64_t>()),
                               Value::object(), {}, {}};
    for (const auto& [service, version] : services->items()) {
        // Unsigned numbers come first because they also count as integers in the branch below.
        // 9223372036854775807 still fits the signed version; one more would turn negative in the
        // cast and is refused.
        if (version.is_number_unsigned()) {
            if (version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            a.services[service] = static_cast<std::int64_t>(version.get<std::uint64_t>());
        } else if (version.is_number_integer()) {
            a.services[service] = version.get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    if (auto p = value.find("properties"); p != value.end()) {
        if (!p->is_object()) return std::nullopt;
        a.properties = *p;
    }
    if (auto u = value.find("uuid"); u != value.end()) {
        if (!u->is_string()) return std::nullopt;
        a.uuid = u->get<std::string>();
    }
    return a;
}

Value RemoteDeviceAnnouncement::toValue() const {
    Value services = Value::object();
    for (const auto& [service, version] : this->services) services[service] = version;
    Value v = {{"k", "device"},
               {"name", name},
               {"type", static_cast<std::uint32_t>(type)},
               {"properties", properties},
               {"services", std::move(services)}};
    // Left out when empty; fromValue then leaves the field empty, so the round trip agrees.
    if (!uuid.empty()) v["uuid"] = uuid;
    return v;
}

// ---------------------------------------------------------------------------------------------

// One browse: an announcement session per device address, reopened after it ends.
class SimulatedRemoteServiceDiscovery::Browse : public std::enable_shared_from_this<Browse> {
public:
    Browse(BrowseRequest request, std::vector<asio::ip::tcp::endpoint> devices, std::chrono::milliseconds retry)
        : request_(std::move(request)), retry_(retry), queue_(SerialQueue::create("remotedevicesim.browse")) {
        for (auto& d : devices) watches_.push_back(Watch{d, nullptr, nullptr, false, nullptr});
    }

    // Kept apart from the constructor because shared_from_this needs an owning pointer to exist.
    void start() {
        queue_->async([self = shared_from_this()] {
            for (std::size_t i = 0; i < self->watches_.size(); ++i) self->open(i);
        });
    }

    // Stops for good; with `cancelled` the owner hears of it once.
    void stop(bool reportCancelled) {
        // Set at once, so nothing is reported after the owner let go of the browse.
        if (stopped_.exchange(true)) return;
        // The exchange above lets the first stop decide, so a token released after cancelBrowsers
        // adds nothing. The sessions and timers are taken down on queue_, where they are used, and
        // self keeps the browse alive until then.
        queue_->async([self = shared_from_this(), reportCancelled] {
            for (auto& w : self->watches_) {
                if (w.session) w.session->cancel();
                w.session.reset();
                if (w.retry) w.retry->cancel();
            }
            if (reportCancelled) {
                auto handler = self->request_.handler;
                // Posted without looking at stopped_, which is already set here and would suppress
                // it.
                self->request_.queue->async([handler] { handler(cancelledEvent()); });
            }
        });
    }

private:
    // State for one address. The device and the reported flag last as long as the session and are
    // reset by ended.
    struct Watch {
        asio::ip::tcp::endpoint endpoint;
        std::shared_ptr<RemoteWispPeerConnection> session;
        std::shared_ptr<RemoteServiceDevice> device;
        bool reported;
        TimerPtr retry;
    };

    void open(std::size_t index) {
        // A retry may already be queued when the browse is stopped.
        if (stopped_) return;
        // The reference stays valid because watches_ is filled in the constructor and not resized
        // afterwards; for the same reason callbacks can name a watch by its index.
        auto& w = watches_[index];
        auto raw = std::make_shared<RemoteServiceConnection>("", 0, w.endpoint, queue_);
        // Does not await an "accepted" message, since a device answers a browse hello directly
        // with its announcement.
        w.session = std::shared_ptr<RemoteWispPeerConnection>(
            new RemoteWispPeerConnection(RemoteWispPeerConnection::Impl::outgoing(raw, {{"k", "browse"}}, false)));
        w.session->setTargetQueue(queue_);
        // Weak, because the browse owns the session and the session owns this handler.
        w.session->setEventHandler([weak = weak_from_this(), index](Result<Value> event) {
            if (auto self = weak.lock()) self->received(index, std::move(event));
        });
        w.session->activate();
    }

    void received(std::size_t index, Result<Value> event) {
        if (stopped_) return;
        auto& w = watches_[index];
        std::optional<RemoteDeviceAnnouncement> a;
        if (event.ok()) {
            a = RemoteDeviceAnnouncement::fromValue(event.value());
            if (!a) discoverySimLog().error("Ignoring a malformed announcement from %{public}s", w.endpoint.address().to_string());
        }
        // A lost connection and an announcement that cannot be parsed are treated alike: the
        // session is dropped and reopened after the retry interval.
        if (!a) {
            ended(index);
            return;
        }
        if (!w.device) {
            w.device = std::make_shared<RemoteServiceDevice>(
                a->name, a->type, a->properties, a->services,
                RemoteServiceDevice::Address{w.endpoint.address().to_string(), w.endpoint.port()});
        } else {
            // Later announcements refresh the services alone; name, type and properties stay as
            // first announced until the session ends.
            w.device->setServices(a->services);
        }
        bool wanted = a->services.count(request_.service) &&
                      (!request_.deviceType || *request_.deviceType == a->type);
        // Reports a device once per session. If the first announcement lacks the requested service
        // and a later one adds it, the event is sent then; losing the service afterwards sends
        // nothing.
        if (wanted && !w.reported) {
            w.reported = true;
            auto event = std::make_shared<const VuvaroRivezoBrowserEvent>(
                VuvaroRivezoBrowserEvent::deviceConnected{VuvaroRivezo::create(w.device)});
            auto handler = request_.handler;
            request_.queue->async([weak = weak_from_this(), handler, event] {
                auto self = weak.lock();
                // Checked on the caller's queue too, as the browse may have been stopped since the
                // event was posted.
                if (self && !self->stopped_) handler(*event);
            });
        }
    }

    void ended(std::size_t index) {
        auto& w = watches_[index];
        // Cancelled first, so that events still queued from this session are not taken for those
        // of its successor under the same index.
        if (w.session) w.session->cancel();
        w.session.reset();
        // Set before the watch lets go, since the browser event may have passed the device on. The
        // next session creates a new device object and can report it again.
        if (w.device) w.device->setState(VuvaroRivezoState::disconnected);
        w.device.reset();
        w.reported = false;
        w.retry = queue_->after(retry_, [weak = weak_from_this(), index] {
            if (auto self = weak.lock()) self->open(index);
        });
    }

    BrowseRequest request_;
    std::chrono::milliseconds retry_;
    QueuePtr queue_;
    std::vector<Watch> watches_;
    std::atomic<bool> stopped_ = false;
};

SimulatedRemoteServiceDiscovery::SimulatedRemoteServiceDiscovery(std::vector<asio::ip::tcp::endpoint> devices,
                                                                 std::chrono::milliseconds retryInterval)
    : devices_(std::move(devices)), retryInterval_(retryInterval) {}

// Empty text is a valid empty list, but one bad entry rejects the whole text. Spaces are not
// trimmed, and a trailing comma leaves an empty entry, which fails.
std::optional<std::vector<asio::ip::tcp::endpoint>> SimulatedRemoteServiceDiscovery::parseDeviceList(std::string_view text) {
    std::vector<asio::ip::tcp::endpoint> result;
    if (text.empty()) return result;
    for (;;) {
        auto comma = text.find(',');
        auto endpoint = parseEndpoint(text.substr(0, comma));
        if (!endpoint) return std::nullopt;
        result.push_back(*endpoint);
        if (comma == std::string_view::npos) return result;
        text.remove_prefix(comma + 1);
    }
}

std::shared_ptr<void> SimulatedRemoteServiceDiscovery::browse(BrowseRequest request) {
    auto browse = std::make_shared<Browse>(std::move(request), devices_, retryInterval_);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The list holds weak pointers, so it does not prolong a browse; finished ones are swept
        // out here.
        std::erase_if(browses_, [](const auto& b) { return b.expired(); });
        browses_.push_back(browse);
    }
    browse->start();
    // The token stops the browse when the browser lets it go.
    struct Token {
        explicit Token(std::shared_ptr<Browse> b) : browse(std::move(b)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { browse->stop(false); }
        std::shared_ptr<Browse> browse;
    };
    // As shared_ptr<void> the token still runs its own destructor, because the pointer remembers
    // the type it was made with.
    return std::make_shared<Token>(std::move(browse));
}

void SimulatedRemoteServiceDiscovery::cancelBrowsers() {
    std::vector<std::shared_ptr<Browse>> live;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& b : browses_)
            if (auto s = b.lock()) live.push_back(s);
    }
    // Stopped after lock_ is released, with the strong pointers in live keeping them valid even if
    // a token goes meanwhile.
    for (auto& b : live) b->stop(true);
}

}  // namespace tandrel
