/*
 * Runs DirectoryPairingStore against a real temporary folder and checks both the returned results
 * and the files on disk. A fresh store is opened for each test; it keeps the identity in one file
 * and each peer in its own file under peers. Peers are followed from saving through lookup, auth
 * tag resolution and counting to removal. Two tests also change files behind the store's back, to
 * see that damage is reported. Identity creation answers through a callback, whose outcome the
 * tests read straight after the call, so it has to run before the call returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "DirectoryPairingStore.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "platform/FileData.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/pairing/Uuid.hpp"
#include "platform/plist/PropertyList.hpp"
#include "TestSupport.hpp"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using sim::DirectoryPairingStore;

class DirectoryPairingStoreTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = test::makeTempDirectory("tandrel-store").string();
        root_ = pattern;
        // The store sits one level below the root, which leaves room for files beside it and lets
        // a test notice a record written outside the store.
        dir_ = root_ / "store";
        auto opened = DirectoryPairingStore::open(dir_);
        // A fatal failure in SetUp skips the test body, so store_ is not used unset; TearDown
        // still removes the folder.
        ASSERT_TRUE(opened.ok()) << opened.error().description();
        store_ = opened.value();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Identifier and keys are random, so two peers from here do not collide. The lengths of 32 and
    // 16 bytes matter: save refuses a 31-byte key and a 17-byte IRK. The ACL is left unset for
    // tests that need one.
    static FXPairedPeer makePeer() {
        FXPairedPeer peer(randomUuidText());
        peer.publicKey = randomBytes(32);
        peer.altIRK = randomBytes(16);
        peer.name = "Device";
        peer.model = "Model1,1";
        peer.setInfo(PairingDictionary{{"name", "Device"}, {"tandrel_udid", "UDID-1"}, {"bytes", bytesValue({1, 2})}});
        return peer;
    }
    std::shared_ptr<FXPairingIdentity> identity() {
        std::shared_ptr<FXPairingIdentity> out;
        // The callback writes to a local by reference, which works because it runs before the call
        // returns. After a failure the result stays null.
        store_->copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> r) {
            EXPECT_TRUE(r.ok()) << r.error().description();
            if (r) out = r.value();
        });
        return out;
    }
    // Goes past the store, so a test can plant bytes that save would refuse.
    static void write(const fs::path& path, ByteView bytes) { ASSERT_TRUE(writeFileAtomically(path, bytes, 0600).ok()); }
    static mode_t modeOf(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions to compare.
        return st.st_mode & 0777;
    }

    fs::path root_, dir_;
    std::shared_ptr<DirectoryPairingStore> store_;
};

TEST_F(DirectoryPairingStoreTest, IdentityIsMadeOnceAndKeptPrivate) {
    EXPECT_FALSE(store_->generateAuthTag(bytesOf("advert")).ok()) << "no identity is made by a plain auth tag";
    // Set before the identity exists, because the name is expected in the record made by the next
    // call.
    store_->setIdentityDescription("Host", "PC1,1");
    auto first = identity();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Host");
    EXPECT_EQ(first->publicKey.size(), 32u);
    EXPECT_EQ(first->secretKey.size(), 32u);
    ASSERT_TRUE(first->altIRK);
    auto second = identity();
    ASSERT_TRUE(second);
    // Newly made keys would differ, so equal fields show that the second call returned the first
    // identity.
    EXPECT_EQ(second->identifier, first->identifier);
    EXPECT_EQ(second->secretKey, first->secretKey);
    EXPECT_EQ(second->altIRK, first->altIRK);
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(dir_ / "peers"), 0700u);
    EXPECT_EQ(modeOf(store_->identityPath()), 0600u);

    // A peer holding this identity's resolving key recognises its auth tags.
    auto tag = store_->generateAuthTag(bytesOf("advert"));
    ASSERT_TRUE(tag.ok());
    std::optional<Bytes> created;
    store_->generateAuthTagCreatingSelfIdentityIfRequired(bytesOf("advert"), [&](Result<Bytes> r) {
        if (r) created = r.value();
    });
    // The identity already exists, so the creating variant must use it and give the same tag. If
    // the callback failed or did not run, created is empty and the comparison fails.
    EXPECT_EQ(created, tag.value());
    // Holds just what a remote peer needs to recognise the tag: the identifier and the resolving
    // key.
    FXPairedPeer me(first->identifier);
    me.altIRK = first->altIRK;
    EXPECT_TRUE(verify(me, tag.value(), bytesOf("advert"), kAuthTagTypeDnssdAdvert));
}

TEST_F(DirectoryPairingStoreTest, PeersRoundTripAndResolve) {
    EXPECT_EQ(store_->numPairedPeers().value(), 0);
    auto peer = makePeer();
    peer.setAcl(PairingDictionary{{"admin", true}});
    ASSERT_TRUE(store_->save(peer).ok());
    auto other = makePeer();
    ASSERT_TRUE(store_->save(other).ok());
    EXPECT_EQ(store_->numPairedPeers().value(), 2);
    EXPECT_EQ(modeOf(store_->peerPath(peer.identifier)), 0600u);

    auto byId = store_->fetchPeer(FXPairedPeer(peer.identifier));
    ASSERT_TRUE(byId.ok()) << byId.error().description();
    EXPECT_EQ(*byId.value(), peer);
    // With no identifier set, the lookup has to go by public key.
    FXPairedPeer byKeyQuery;
    byKeyQuery.publicKey = other.publicKey;
    auto byKey = store_->fetchPeer(byKeyQuery);
    ASSERT_TRUE(byKey.ok());
    EXPECT_EQ(byKey.value()->identifier, other.identifier);

    auto missing = store_->fetchPeer(FXPairedPeer(randomUuidText()));
    ASSERT_FALSE(missing.ok());
    // The same code comes back below from removePeer for a peer that is already gone.
    EXPECT_EQ(missing.error().code(), -25300);

    // A rewrite replaces the record whole and leaves no temporary file behind.
    peer.name = "Renamed";
    // Clearing the info shows that nothing of the old record is merged in: the fetched peer must
    // equal the one without it.
    peer.setInfo(std::nullopt);
    ASSERT_TRUE(store_->save(peer).ok());
    EXPECT_EQ(*store_->fetchPeer(FXPairedPeer(peer.identifier)).value(), peer);
    std::size_t files = 0;
    for (auto& entry : fs::directory_iterator(dir_ / "peers")) files += !entry.path().filename().string().starts_with(".");
    EXPECT_EQ(files, 2u);

    // An identity with the other peer's resolving key makes the tag that peer would send, so
    // resolve must pick it out of the two stored.
    FXPairingIdentity otherIdentity;
    otherIdentity.altIRK = other.altIRK;
    auto tag = authTag(otherIdentity, bytesOf("advert"), kAuthTagTypeDnssdAdvert);
    ASSERT_TRUE(tag.ok());
    auto resolved = store_->resolve(tag.value(), bytesOf("advert"), kAuthTagTypeDnssdAdvert);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->identifier, other.identifier);
    // The tag is bound to the data it was made over, so the same tag with other data matches
    // nobody.
    EXPECT_FALSE(store_->resolve(tag.value(), bytesOf("other"), kAuthTagTypeDnssdAdvert));

    ASSERT_TRUE(store_->removePeer(other.identifier).ok());
    EXPECT_FALSE(store_->fetchPeer(FXPairedPeer(other.identifier)).ok());
    EXPECT_EQ(store_->removePeer(other.identifier).error().code(), -25300);
    EXPECT_EQ(store_->numPairedPeers().value(), 1);
}

// The count reads a file again once it changed, also when it is rewritten in place with the
// same size: a record damaged after an earlier count fails the next one.
TEST_F(DirectoryPairingStoreTest, CountSeesRecordsChangedSinceTheLastCount) {
    auto peer = makePeer();
    ASSERT_TRUE(store_->save(peer).ok());
    ASSERT_EQ(store_->numPairedPeers().value(), 1);
    Bytes bytes = readFileBounded(store_->peerPath(peer.identifier), 1 << 20).value();
    // Flipping all bits of the first byte is sure to change it, while the file size stays the
    // same.
    bytes[0] ^= 0xFF;
    {
        // Opening for both reading and writing does not truncate or replace the file. The block
        // closes the stream, so the bytes are written out before the next count.
        std::fstream file(store_->peerPath(peer.identifier), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_FALSE(store_->numPairedPeers().ok());
    // Saving over the damaged record repairs it, so with the new peer the count is 2.
    ASSERT_TRUE(store_->save(peer).ok());
    ASSERT_TRUE(store_->save(makePeer()).ok());
    EXPECT_EQ(store_->numPairedPeers().value(), 2);
    ASSERT_TRUE(store_->removePeer(peer.identifier).ok());
    EXPECT_EQ(store_->numPairedPeers().value(), 1);
}

TEST_F(DirectoryPairingStoreTest, SaveRefusesIncompleteRecords) {
    auto good = makePeer();
    // Each case spoils one field of a valid peer, so a refusal can be traced to that field.
    std::vector<std::pair<const char*, std::function<void(FXPairedPeer&)>>> cases = {
        {"path in identifier", [](FXPairedPeer& p) { p.identifier = "../../escape"; }},
        {"lower-case identifier", [](FXPairedPeer& p) { for (auto& c : p.identifier) c = static_cast<char>(std::tolower(c)); }},
        {"short key", [](FXPairedPeer& p) { p.publicKey.resize(31); }},
        {"long IRK", [](FXPairedPeer& p) { p.altIRK = Bytes(17, 1); }},
    };
    for (auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        auto peer = good;
        spoil(peer);
        EXPECT_FALSE(store_->save(peer).ok());
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "peers"));
    // The identifier names the record file, so "../../escape" followed from peers would end up
    // here, two levels up.
    EXPECT_FALSE(fs::exists(root_ / "escape.plist"));
}

// A damaged file is an error for whoever asks for it, never a crash, and is never replaced.
TEST_F(DirectoryPairingStoreTest, DamagedFilesAreErrors) {
    auto good = makePeer();
    // Taken apart from a valid record, so the cases below can change one key and keep the rest.
    PlistValue::Dictionary record = *readPropertyList(sim::encodePeerRecord(good)).get<PlistValue::Dictionary>();
    // Returns a well-formed property list with one key replaced, or removed when no value is
    // given. The refusal then has to come from checking the field, not from parsing the file.
    auto with = [&](const char* key, std::optional<PlistValue> value) {
        auto copy = record;
        if (value) copy[key] = *value;
        else copy.erase(key);
        return writeBinaryPropertyList(PlistValue(copy));
    };
    Bytes valid = sim::encodePeerRecord(good);
    // The cases go from unreadable bytes to records that parse but break a rule. A record must
    // carry the identifier its file is named after, and one byte over kMaxRecordSize is already
    // too much.
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"truncated", Bytes(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2))},
        {"not a dictionary", writeBinaryPropertyList(PlistValue(PlistValue::Array{1, 2}))},
        {"no public key", with("publicKey", std::nullopt)},
        {"short public key", with("publicKey", PlistValue(Bytes(31, 1)))},
        {"key of the wrong type", with("publicKey", PlistValue("text"))},
        {"no name", with("name", std::nullopt)},
        {"info not Tessel", with("info", PlistValue(Bytes{0xff, 0x00, 0x13}))},
        {"info not a dictionary", with("info", PlistValue(encodeCBOR(Value::array({1, 2}))))},
        {"another identifier", with("identifier", PlistValue(randomUuidText()))},
        {"too large", Bytes(DirectoryPairingStore::kMaxRecordSize + 1, 0)},
    };
    for (auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write(store_->peerPath(good.identifier), bytes);
        EXPECT_FALSE(store_->fetchPeer(FXPairedPeer(good.identifier)).ok());
        // One bad file fails the whole listing and the count; it is not skipped.
        EXPECT_FALSE(store_->peers().ok());
        EXPECT_FALSE(store_->numPairedPeers().ok());
        // resolve returns an optional and not an error, so here damage shows as no match.
        EXPECT_FALSE(store_->resolve(Bytes(8, 0), bytesOf("x"), 1));
        EXPECT_EQ(readFileBounded(store_->peerPath(good.identifier), 1 << 20).value(), bytes) << "left as it was";
    }

    // Only regular files are records: a FIFO would hold the reader until a writer came, a link
    // could point anywhere.
    const fs::path elsewhere = root_ / "elsewhere.plist";
    // The link's target is a valid record, so a refusal can only come from its being a link.
    write(elsewhere, valid);
    std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
    };
    for (auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        // mkfifo and create_symlink fail if the path exists, so the file of the previous case goes
        // first. For a link, remove deletes the link and not its target.
        fs::remove(store_->peerPath(good.identifier));
        make(store_->peerPath(good.identifier));
        EXPECT_FALSE(store_->fetchPeer(FXPairedPeer(good.identifier)).ok());
        EXPECT_FALSE(store_->peers().ok());
        EXPECT_FALSE(store_->numPairedPeers().ok());
    }
    fs::remove(store_->peerPath(good.identifier));

    // A damaged identity is reported rather than replaced by a new one.
    Bytes damaged = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3};
    write(store_->identityPath(), damaged);
    bool failed = false;
    // failed starts as false, so a callback that did not run would fail the test as well.
    store_->copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> r) { failed = !r.ok(); });
    EXPECT_TRUE(failed);
    EXPECT_EQ(readFileBounded(store_->identityPath(), 1 << 20).value(), damaged);
}

TEST_F(DirectoryPairingStoreTest, OpenRefusesWhatIsNoDirectory) {
    // The temporary stream closes at the end of the statement, so the file exists before open is
    // tried on it.
    std::ofstream(root_ / "file") << "x";
    EXPECT_FALSE(DirectoryPairingStore::open(root_ / "file").ok());
    EXPECT_FALSE(DirectoryPairingStore::open("").ok());
    // Loosens the existing folder on purpose: opening it again must succeed and bring the mode
    // back to 0700.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_TRUE(DirectoryPairingStore::open(dir_).ok());
    EXPECT_EQ(modeOf(dir_), 0700u);
}

}  // namespace
}  // namespace tandrel
