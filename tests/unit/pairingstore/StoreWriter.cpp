// Saves and removes peer records in a loop until killed, so a test can end it at any moment
// of a write. Prints "identity <identifier>" and then "ready".

#include <cstdio>

#include "controlchannel/PairedPeerInfo.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/pairing/Uuid.hpp"

using namespace tandrel;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto store = FileBasedPairingDataStorageProvider::create(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().description().c_str());
        return 1;
    }
    std::string identity;
    store.value()->copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> r) {
        if (r) identity = r.value()->identifier;
    });
    if (identity.empty()) return 1;
    std::printf("identity %s\nready\n", identity.c_str());
    std::fflush(stdout);
    const std::string ids[] = {"11111111-2222-3333-4444-555555555555", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"};
    for (unsigned n = 0;; ++n) {
        FXPairedPeer peer(ids[n % 2]);
        peer.name = "Device " + std::to_string(n);
        peer.publicKey = randomBytes(32);
        peer.altIRK = randomBytes(16);
        // Records of varying size, so a torn write would show.
        peer.setInfo(PairingDictionary{{"tandrel_udid", "UDID-" + std::to_string(n)}, {"pad", bytesValue(randomBytes(n % 3000))}});
        if (!store.value()->save(peer)) return 1;
        if (n % 7 == 0 && !store.value()->removePeer(peer)) return 1;
        // Also rewrites of the identity file's folder neighbour: the identity must survive them.
        if (n % 11 == 0) {
            store.value()->copyOrCreateSelfIdentity([](Result<std::shared_ptr<FXPairingIdentity>>) {});
        }
    }
}
