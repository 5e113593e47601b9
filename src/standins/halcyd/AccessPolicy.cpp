/*
 * Turns configured user and group texts into ids, and decides whether a connecting process may use
 * the daemon. Only the resolving half can reach the system's user and group databases; the
 * decision compares ids alone.
 */
#include "AccessPolicy.hpp"

#include <grp.h>
#include <pwd.h>

#include <charconv>

namespace tandrel::halcyd {

namespace {

template <class T>
std::optional<T> number(const std::string& text) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The largest value of T is the system's mark for no id, so it is refused: with a 32-bit
    // uid_t, 4294967294 passes and 4294967295 does not.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > static_cast<T>(-1) - 1) return std::nullopt;
    return static_cast<T>(v);
}

}  // namespace

std::optional<uid_t> AccessPolicy::resolveUser(const std::string& text) {
    if (auto n = number<uid_t>(text)) return n;
    if (auto* pw = ::getpwnam(text.c_str())) return pw->pw_uid;
    return std::nullopt;
}

std::optional<gid_t> AccessPolicy::resolveGroup(const std::string& text) {
    if (auto n = number<gid_t>(text)) return n;
    if (auto* gr = ::getgrnam(text.c_str())) return gr->gr_gid;
    return std::nullopt;
}

bool AccessPolicy::allows(const PeerCredentials& peer) const {
    if (peer.uid == 0 || uids_.count(peer.uid) || gids_.count(peer.gid)) return true;
    for (gid_t g : peer.groups)
        if (gids_.count(g)) return true;
    return false;
}

}  // namespace tandrel::halcyd
