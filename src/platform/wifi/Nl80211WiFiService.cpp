/*
 * Speaks generic netlink to list the wireless interfaces and to read and change their power
 * saving. beginActivity leads to holdRadioAwake, which on the first hold matches the nl80211
 * interfaces against the default routes and stores its choice in held; releaseRadio later undoes
 * it over a fresh socket. heldCount and held belong to the whole process and are guarded by
 * heldLock, while each interface object's begun_ records the holds it must give back. Netlink
 * failures leave here as Error values with positive errno numbers.
 */
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Result.hpp"
#include "platform/wifi/WiFiService.hpp"

namespace tandrel {
// Named, so that its helpers do not meet those of other files compiled in the same batch.
namespace nl80211wifi {

// Keeping the radio awake is done by turning off the power saving of one wireless station
// interface (chooseStationInterface). The setting belongs to the interface, not to an activity,
// so it is held once per process: the first activity turns it off and remembers what it was,
// the last one to end puts that back.

struct NlSocketDeleter {
    // Also closes the connection, so no separate close is needed.
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
using NlSocket = std::unique_ptr<nl_sock, NlSocketDeleter>;
struct NlMsgDeleter {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
using NlMsg = std::unique_ptr<nl_msg, NlMsgDeleter>;
struct NlCacheDeleter {
    void operator()(nl_cache* c) const { nl_cache_free(c); }
};

// number is a positive errno; callers holding a negative result negate it first.
Error wifiError(int number, std::string text) { return Error(kPosixErrorDomain, number, std::move(text)); }

// One connected socket plus the number the kernel gave the nl80211 family. It has no lock, so each
// user in this code opens its own.
class Nl80211 {
public:
    static Result<Nl80211> open() {
        NlSocket sock(nl_socket_alloc());
        if (!sock) return wifiError(ENOMEM, "Could not allocate a netlink socket");
        if (int rc = genl_connect(sock.get()); rc < 0)
            return wifiError(EIO, std::string("Could not open generic netlink: ") + nl_geterror(rc));
        // The family number is assigned at run time, so it is looked up by name, which needs the
        // connection made above.
        int family = genl_ctrl_resolve(sock.get(), NL80211_GENL_NAME);
        if (family < 0) return wifiError(ENODEV, "No wireless network interface (the kernel offers no nl80211)");
        return Nl80211(std::move(sock), family);
    }

    // Asks for a dump: the kernel answers with a message per interface and then an end marker. The
    // result is sorted by index, so its order does not depend on the kernel's.
    Result<std::vector<WirelessInterface>> interfaces() {
        std::vector<WirelessInterface> found;
        NlMsg msg(nlmsg_alloc());
        if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP,
                                 NL80211_CMD_GET_INTERFACE, 0))
            return wifiError(ENOMEM, "Could not build an nl80211 request");
        // The callback runs only inside request, so capturing found by reference is sound.
        int rc = request(std::move(msg), [&found](nlattr** attrs) {
            // Devices without a network interface (P2P devices) carry no index.
            if (!attrs[NL80211_ATTR_IFINDEX]) return;
            WirelessInterface w;
            w.ifindex = static_cast<int>(nla_get_u32(attrs[NL80211_ATTR_IFINDEX]));
            if (attrs[NL80211_ATTR_IFNAME]) w.name = nla_get_string(attrs[NL80211_ATTR_IFNAME]);
            if (attrs[NL80211_ATTR_IFTYPE]) w.type = nla_get_u32(attrs[NL80211_ATTR_IFTYPE]);
            found.push_back(std::move(w));
        });
        if (rc < 0)
            return wifiError(-rc, std::string("Could not list wireless network interfaces: ") + std::strerror(-rc));
        std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.ifindex < b.ifindex; });
        return found;
    }

    Result<bool> powerSaveEnabled(const WirelessInterface& w) {
        NlMsg msg(nlmsg_alloc());
        if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, 0, NL80211_CMD_GET_POWER_SAVE, 0) ||
            nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(w.ifindex)) < 0)
            return wifiError(ENOMEM, "Could not build an nl80211 request");
        // Stays empty when no reply carries the state. That is reported as EIO instead of being
        // mistaken for "off".
        std::optional<bool> enabled;
        int rc = request(std::move(msg), [&enabled](nlattr** attrs) {
            if (attrs[NL80211_ATTR_PS_STATE]) enabled = nla_get_u32(attrs[NL80211_ATTR_PS_STATE]) == NL80211_PS_ENABLED;
        });
        if (rc < 0 || !enabled)
            return wifiError(rc < 0 ? -rc : EIO, "Could not read the power saving of " + w.name + ": " +
                                                     (rc < 0 ? std::strerror(-rc) : "no answer"));
        return *enabled;
    }

    Result<void> setPowerSave(const WirelessInterface& w, bool enabled) {
        NlMsg msg(nlmsg_alloc());
        if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, 0, NL80211_CMD_SET_POWER_SAVE, 0) ||
            nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(w.ifindex)) < 0 ||
            nla_put_u32(msg.get(), NL80211_ATTR_PS_STATE, enabled ? NL80211_PS_ENABLED : NL80211_PS_DISABLED) < 0)
            return wifiError(ENOMEM, "Could not build an nl80211 request");
        int rc = request(std::move(msg), [](nlattr**) {});
        // Both refusals become EPERM, so callers have a single number to test for missing
        // privilege.
        if (rc == -EPERM || rc == -EACCES)
            return wifiError(EPERM, "Changing the power saving of " + w.name + " needs CAP_NET_ADMIN");
        if (rc < 0) return wifiError(-rc, "Could not change the power saving of " + w.name + ": " + std::strerror(-rc));
        return {};
    }

private:
    Nl80211(NlSocket sock, int family) : sock_(std::move(sock)), family_(family) {}

    // Sends one request and reads its replies up to the kernel's acknowledgement. 0, or a
    // negative errno.
    template <class F>
    int request(NlMsg msg, F onReply) {
        // Carries the state through the C callbacks' void pointer. result is 1 while replies are
        // awaited, 0 once the request is complete, and a negative errno on failure.
        struct Context {
            F* onReply;
            int result = 1;
        } context{&onReply};
        std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
        if (!cb) return -ENOMEM;
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
                  [](nl_msg* reply, void* arg) {
                      // Indexed by attribute number, hence one slot more than the highest number;
                      // absent attributes stay null. The entries point into the reply, so onReply
                      // must copy whatever it keeps.
                      nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
                      auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(reply)));
                      if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0),
                                    genlmsg_attrlen(header, 0), nullptr) == 0)
                          (*static_cast<Context*>(arg)->onReply)(attrs);
                      // Moves on to the next message; only the end, acknowledgement and error
                      // callbacks stop the reading.
                      return static_cast<int>(NL_SKIP);
                  },
                  &context);
        auto done = [](nl_msg*, void* arg) {
            static_cast<Context*>(arg)->result = 0;
            return static_cast<int>(NL_STOP);
        };
        // A dump closes with FINISH and a single command with ACK, so both lead to the same
        // handler.
        nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, done, &context);
        nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, done, &context);
        nl_cb_err(cb.get(), NL_CB_CUSTOM,
                  [](sockaddr_nl*, nlmsgerr* e, void* arg) {
                      // The kernel sends a negative errno. Anything else becomes -EIO, so an error
                      // can never look like success or like a request still waiting.
                      static_cast<Context*>(arg)->result = e->error < 0 ? e->error : -EIO;
                      return static_cast<int>(NL_STOP);
                  },
                  &context);
        // By default the library also asks for an acknowledgement, so a command without reply data
        // still ends the loop below.
        if (nl_send_auto(sock_.get(), msg.get()) < 0) return -EIO;
        // One receive may bring only part of the answer, so reading goes on until a callback
        // settles result.
        while (context.result > 0) {
            // The receive call also fails when the kernel reported an error. In that case result
            // already holds the precise errno, and the second test keeps it from being replaced by
            // -EIO.
            if (nl_recvmsgs(sock_.get(), cb.get()) < 0 && context.result > 0) return -EIO;
        }
        return context.result;
    }

    NlSocket sock_;
    int family_;
};

// The interfaces of the default routes, lowest metric first.
std::vector<int> defaultRouteInterfaces() {
    std::vector<std::pair<std::uint32_t, int>> routes;
    NlSocket sock(nl_socket_alloc());
    // A failure gives an empty list, which chooseStationInterface takes as no preference, so
    // holding the radio awake can still work.
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return {};
    nl_cache* raw = nullptr;
    // AF_UNSPEC covers both IPv4 and IPv6 routes.
    if (rtnl_route_alloc_cache(sock.get(), AF_UNSPEC, 0, &raw) < 0) return {};
    std::unique_ptr<nl_cache, NlCacheDeleter> cache(raw);
    for (nl_object* o = nl_cache_get_first(raw); o; o = nl_cache_get_next(o)) {
        auto* route = reinterpret_cast<rtnl_route*>(o);
        nl_addr* dst = rtnl_route_get_dst(route);
        // Keeps only unicast routes of the main table whose destination is absent or has prefix
        // length 0, which is what makes a route a default. A /24 route to the local network is
        // dropped, as is a route without a next hop.
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST ||
            (dst && nl_addr_get_prefixlen(dst) != 0) || rtnl_route_get_nnexthops(route) < 1)
            continue;
        // Only the first next hop of a multipath route counts.
        routes.emplace_back(rtnl_route_get_priority(route), rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0)));
    }
    // With metrics 600 and 100, the interface with 100 comes first. Equal metrics keep the order
    // in which the routes were listed.
    std::stable_sort(routes.begin(), routes.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<int> result;
    for (auto& r : routes) result.push_back(r.second);
    return result;
}

struct HeldPowerSave {
    WirelessInterface interface;
    bool restoreEnabled = false;
};

// Guards the two variables below. held has a value exactly while heldCount is above zero.
std::mutex heldLock;
int heldCount = 0;
std::optional<HeldPowerSave> held;

// Takes one hold, or returns an error and leaves the count unchanged. Later holds only raise the
// count: they neither choose again nor look at the interface, so the first choice stands until the
// last release.
std::optional<Error> holdRadioAwake() {
    std::lock_guard<std::mutex> g(heldLock);
    if (heldCount > 0) {
        ++heldCount;
        return std::nullopt;
    }
    auto nl = Nl80211::open();
    if (!nl) return nl.error();
    auto interfaces = nl.value().interfaces();
    if (!interfaces) return interfaces.error();
    auto& list = interfaces.value();
    if (list.empty()) return wifiError(ENODEV, "No wireless network interface");
    // The lock stays held through these netlink exchanges, so a second caller waits for the first
    // hold to succeed or fail instead of starting its own.
    auto station = chooseStationInterface(list, defaultRouteInterfaces());
    if (!station) return wifiError(ENODEV, "No wireless station interface");
    WirelessInterface chosen = *station;
    auto enabled = nl.value().powerSaveEnabled(chosen);
    if (!enabled) return enabled.error();
    // If power saving is already off, nothing is changed and restoreEnabled is false, so the last
    // release does not switch on something the user had off.
    if (enabled.value()) {
        if (auto set = nl.value().setPowerSave(chosen, false); !set) return set.error();
    }
    held = HeldPowerSave{chosen, enabled.value()};
    heldCount = 1;
    return std::nullopt;
}

// Ending reports no failure: an interface that went away has nothing left to restore.
void releaseRadio() {
    std::lock_guard<std::mutex> g(heldLock);
    // With two holds, the first release goes from 2 to 1 and returns; the second reaches 0 and
    // restores. Testing for zero first keeps the count from going negative.
    if (heldCount == 0 || --heldCount > 0) return;
    if (held && held->restoreEnabled) {
        if (auto nl = Nl80211::open()) (void)nl.value().setPowerSave(held->interface, true);
    }
    held.reset();
}

// One client's view of the shared hold. active_ and begun_ have no lock of their own, so calls on
// one object must not overlap; separate objects meet only in the functions above.
class Nl80211WiFiInterface final : public WiFiInterface {
public:
    // Gives back holds whose activities were never ended; otherwise the radio would stay awake for
    // the life of the process.
    ~Nl80211WiFiInterface() override { invalidate(); }

    void activate() override { active_ = true; }

    std::optional<Error> beginActivity(const std::shared_ptr<WiFiActivity>& activity) override {
        if (!active_) return wifiError(EINVAL, "The Wi-Fi interface object is not active");
        if (!activity || begun_.count(activity)) return wifiError(EINVAL, "The activity is already in force");
        if (auto error = holdRadioAwake()) return error;
        // Recorded only after the hold succeeded, so each entry stands for exactly one hold.
        begun_.insert(activity);
        return std::nullopt;
    }

    void endActivity(const std::shared_ptr<WiFiActivity>& activity) override {
        // An activity that is unknown or already ended erases nothing, so it cannot release a hold
        // belonging to another.
        if (begun_.erase(activity) > 0) releaseRadio();
    }

    void invalidate() override {
        // One release per entry. A second call finds the set empty and changes nothing.
        for (std::size_t n = begun_.size(); n > 0; --n) releaseRadio();
        begun_.clear();
        active_ = false;
    }

private:
    bool active_ = false;
    std::set<std::shared_ptr<WiFiActivity>> begun_;
};

class Nl80211WiFiService final : public WiFiService {
public:
    std::shared_ptr<WiFiInterface> makeInterface() override { return std::make_shared<Nl80211WiFiInterface>(); }
};

}  // namespace nl80211wifi

// Prefers the station that carries the best default route. With routes over 2 and 3, where 2 is
// wired and absent from the list, station 3 is chosen even if station 1 exists. Without such a
// route the station with the lowest index wins, and without any station the result is empty.
std::optional<WirelessInterface> chooseStationInterface(const std::vector<WirelessInterface>& interfaces,
                                                        const std::vector<int>& defaultRouteInterfaces) {
    auto isStation = [](const WirelessInterface& w) { return w.type == NL80211_IFTYPE_STATION; };
    for (int ifindex : defaultRouteInterfaces) {
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const WirelessInterface& w) { return w.ifindex == ifindex && isStation(w); });
        if (it != interfaces.end()) return *it;
    }
    std::optional<WirelessInterface> lowest;
    for (const auto& w : interfaces) {
        if (isStation(w) && (!lowest || w.ifindex < lowest->ifindex)) lowest = w;
    }
    return lowest;
}

std::shared_ptr<WiFiService> WiFiService::system() {
    // Created once, on first use, and shared by all callers; the interface objects it makes are
    // separate.
    static const auto service = std::make_shared<nl80211wifi::Nl80211WiFiService>();
    return service;
}

Result<bool> wifiPowerSaveEnabled(const std::string& interfaceName) {
    using namespace nl80211wifi;
    auto nl = Nl80211::open();
    if (!nl) return nl.error();
    int ifindex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
    // Zero is never a valid index; if_nametoindex returns it when the name is unknown.
    if (ifindex == 0) return wifiError(ENODEV, "No interface " + interfaceName);
    // The type is left at its default, because the query uses only the index and, for messages,
    // the name.
    return nl.value().powerSaveEnabled(WirelessInterface{ifindex, interfaceName});
}

}  // namespace tandrel
