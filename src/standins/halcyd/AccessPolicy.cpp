#include "AccessPolicy.hpp"

#include <grp.h>
#include <pwd.h>

#include <charconv>
#include <vector>

namespace tandrel::halcyd {

namespace {

template <class T>
std::optional<T> number(const std::string& text) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
    if (gids_.empty()) return false;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(peer.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(count);
    for (gid_t g : groups)
        if (gids_.count(g)) return true;
    return false;
}

}  // namespace tandrel::halcyd
