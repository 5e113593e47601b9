#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "platform/ipc/SeqPacket.hpp"

namespace tandrel::halcyd {

// Who may use the daemon: root, and the users and groups it was configured with. Groups are
// those the kernel recorded for the connecting process (SO_PEERGROUPS), never the peer's word,
// and a refusal costs no read of the user database.
class AccessPolicy {
public:
    void allowUid(uid_t uid) { uids_.insert(uid); }
    void allowGid(gid_t gid) { gids_.insert(gid); }
    // A user name or number; absent when it names nobody.
    static std::optional<uid_t> resolveUser(const std::string& text);
    static std::optional<gid_t> resolveGroup(const std::string& text);

    bool allows(const PeerCredentials& peer) const;

private:
    std::set<uid_t> uids_;
    std::set<gid_t> gids_;
};

}  // namespace tandrel::halcyd
