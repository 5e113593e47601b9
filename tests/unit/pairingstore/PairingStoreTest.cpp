/*
 * Exercises a pairing store that keeps its data as files, using real files in a fresh temporary
 * directory per test. A test opens a store on that directory, sometimes after planting files
 * there, and checks both the store's answers and what is left on disk: the device's own identity
 * at the top, peer records in a subfolder. Opening a second store on the same directory shows what
 * was really written, since it shares no memory with the first. The last test kills a separate
 * writer process again and again and decodes the files it leaves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Netns.hpp"
#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/PairingRecordCoding.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "platform/FileData.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/log/Logger.hpp"
#include "platform/plist/PropertyList.hpp"

using namespace tandrel;
namespace fs = std::filesystem;

namespace {

using Store = FileBasedPairingDataStorageProvider;

const std::string kIdA = "11111111-2222-3333-4444-555555555555";
const std::string kIdB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Key and altIRK are random, so two peers made with the same identifier still differ. A test that
// compares a key later must keep the peer it saved.
FXPairedPeer makePeer(const std::string& identifier, const std::string& udidText = "UDID-1") {
    FXPairedPeer peer(identifier);
    peer.name = "Device";
    peer.publicKey = randomBytes(32);
    peer.altIRK = randomBytes(16);
    peer.setInfo(PairingDictionary{{"tandrel_udid", udidText}});
    return peer;
}

Result<std::shared_ptr<FXPairingIdentity>> identityOf(Store& store) {
    // The error is a placeholder: it stays if the callback never runs, so a lost callback shows up
    // as a failed result. The lambda writes to this local by reference, so the helper counts on
    // the callback running before the call returns.
    Result<std::shared_ptr<FXPairingIdentity>> out = Error("test", 0);
    store.copyOrCreateSelfIdentity([&](Result<std::shared_ptr<FXPairingIdentity>> r) { out = std::move(r); });
    return out;
}

// Writes past the store, so a test can plant contents the store itself would not produce. The
// stream closes on return, so the next step sees all the bytes.
void writeBytes(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class PairingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::makeTempDirectory("tandrel-store");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every call builds a new store that loads from dir_ again. A failure is recorded without
    // ending the test and gives null.
    std::shared_ptr<Store> open() {
        auto store = Store::create(dir_);
        EXPECT_TRUE(store.ok()) << store.error().description();
        return store.ok() ? store.value() : nullptr;
    }
    fs::path peers() const { return dir_ / "peers"; }

    fs::path dir_;
};

TEST_F(PairingStoreTest, FirstStartMakesTheIdentityOnFirstUseAndKeepsIt) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(peers()));
    EXPECT_EQ(store->numPairedPeers().value(), 0);
    // Opening a store does not create the identity, so a tag that needs one fails with ENOENT
    // until the first identity request.
    auto before = store->generateAuthTag(bytesOf("x"));
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().code(), ENOENT);

    auto first = identityOf(*store);
    ASSERT_TRUE(first.ok()) << first.error().description();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "selfIdentity.plist").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
    // writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(identityOf(*store).value()->identifier, first.value()->identifier);
    // A new store has nothing in memory, so an equal key means the identity was read back from
    // disk.
    EXPECT_EQ(identityOf(*open()).value()->publicKey, first.value()->publicKey);
    EXPECT_TRUE(store->generateAuthTag(bytesOf("x")).ok());
}

// A new identity unpairs every device: it is made only for a file that is missing or holds no
// identity, and that file is kept aside.
TEST_F(PairingStoreTest, IdentityIsReplacedOnlyWhenMissingOrUndecodable) {
    auto store = open();
    auto original = identityOf(*store);
    ASSERT_TRUE(original.ok());
    const auto path = dir_ / "selfIdentity.plist";

    // A well-formed property list with identifier and both keys but no IRK: it parses, yet is no
    // complete identity. The same store object is asked again, so it must notice the changed file
    // rather than answer from memory.
    PlistValue::Dictionary noIrk{{"identifier", original.value()->identifier},
                                 {"publicKey", original.value()->publicKey},
                                 {"privateKey", original.value()->secretKey}};
    writeBytes(path, writeBinaryPropertyList(PlistValue(noIrk)));
    auto replaced = identityOf(*store);
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(replaced.value()->identifier, original.value()->identifier);

    writeBytes(path, bytesOf("garbage"));
    ASSERT_TRUE(identityOf(*store).ok());
    std::size_t aside = 0;
    // Matches by prefix, so whatever follows it in the name does not matter; each match adds 1.
    for (auto& e : fs::directory_iterator(dir_)) aside += e.path().filename().string().starts_with("selfIdentity.plist.unreadable");
    EXPECT_GE(aside, 1u) << "the unreadable file is kept aside";

    // Something that is no file is not an identity to replace: the request fails.
    fs::remove(path);
    // A directory is neither a missing file nor an undecodable one, so it must give an error and
    // stay where it is.
    fs::create_directory(path);
    EXPECT_FALSE(identityOf(*store).ok());
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PairingStoreTest, LoadingSkipsWhatIsNoRecordAndNeverBlocks) {
    fs::create_directory(peers());
    auto good = makePeer(kIdA);
    writeBytes(peers() / (kIdA + ".plist"), encodePeerRecord(good));
    writeBytes(peers() / "stray.txt", bytesOf("not a plist"));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A loader that opened it plainly would hang the test.
    ASSERT_EQ(::mkfifo((peers() / "fifo.plist").c_str(), 0600), 0);
    // One byte over the limit, the smallest size that must be refused.
    Bytes big(kMaxPairingRecordSize + 1, 'x');
    writeBytes(peers() / "big.plist", big);
    // The link leads to a valid record, so following it would raise no read error and the log
    // count below would fall short.
    fs::create_symlink(peers() / (kIdA + ".plist"), peers() / (kIdB + ".plist"));
    auto noIrk = makePeer("22222222-2222-3333-4444-555555555555");
    noIrk.altIRK.reset();
    writeBytes(peers() / "noirk.plist", encodePeerRecord(noIrk));

    // Capturing must begin before the store opens, or the messages from loading would be missed.
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->numPairedPeers().value(), 1);
    // The five are stray.txt, the FIFO, the oversized file, the symlink and the record without an
    // IRK. Counting reads the folder again, so each is reported twice: 5 + 5 = 10.
    EXPECT_EQ(logs.count("Error reading pairing record from file"), 10u) << "five at start, five when counting";
    auto found = store->fetchPeer(FXPairedPeer(kIdA));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value()->publicKey, good.publicKey);
}

TEST_F(PairingStoreTest, LookupsByIdentifierKeyUdidAndAuthTag) {
    auto store = open();
    auto peer = makePeer(kIdA, "UDID-A");
    ASSERT_TRUE(store->save(peer).ok());

    FXPairedPeer byKey;
    byKey.publicKey = peer.publicKey;
    EXPECT_EQ(store->fetchPeer(byKey).value()->identifier, kIdA);
    // An identifier, when given, decides alone: the key belongs to a stored peer, but kIdB does
    // not, so the lookup misses.
    FXPairedPeer otherId(kIdB);
    otherId.publicKey = peer.publicKey;
    auto missing = store->fetchPeer(otherId);
    ASSERT_FALSE(missing.ok()) << "an identifier is not tried by key";
    EXPECT_EQ(missing.error().domain(), "osstatus");
    EXPECT_EQ(missing.error().code(), -25300);
    EXPECT_FALSE(store->fetchPeer(FXPairedPeer()).ok());

    ASSERT_TRUE(store->pairedPeer("UDID-A"));
    // Differs from the stored text only in the case of its last letter, so the match must be
    // case-sensitive.
    EXPECT_FALSE(store->pairedPeer("UDID-a"));

    // Plays the remote device, which shares its altIRK with the stored record. A tag made with
    // that key over kIdA resolves to the peer; the same tag checked against kIdB's bytes must not.
    FXPairingIdentity device;
    device.altIRK = peer.altIRK;
    auto tag = authTag(device, bytesOf(kIdA), kAuthTagTypeDnssdAdvert);
    ASSERT_TRUE(tag.ok());
    auto resolved = store->resolve(tag.value(), bytesOf(kIdA), kAuthTagTypeDnssdAdvert);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->identifier, kIdA);
    EXPECT_FALSE(store->resolve(tag.value(), bytesOf(kIdB), kAuthTagTypeDnssdAdvert));

    // Records are handed out as copies: changing one changes nothing stored.
    resolved->name = "changed";
    EXPECT_EQ(store->fetchPeer(FXPairedPeer(kIdA)).value()->name, "Device");
}

TEST_F(PairingStoreTest, SaveChecksFillsFromInfoAndCallsTheHandlerOutsideTheLock) {
    auto store = open();
    int added = 0;
    store->setPairingAddedHandler([&](const FXPairedPeer& peer) {
        ++added;
        // The handler may use the store: it runs after the lock is released.
        EXPECT_TRUE(store->fetchPeer(FXPairedPeer(peer.identifier)).ok());
    });

    struct Case {
        const char* what;
        std::function<void(FXPairedPeer&)> change;
    };
    for (const auto& c : std::vector<Case>{
             {"no name", [](FXPairedPeer& p) { p.name.clear(); }},
             {"no key", [](FXPairedPeer& p) { p.publicKey.clear(); }},
             {"no irk", [](FXPairedPeer& p) { p.altIRK.reset(); }},
             {"identifier that is a path", [](FXPairedPeer& p) { p.identifier = "../../escape"; }},
         }) {
        SCOPED_TRACE(c.what);
        // Each case starts from a valid peer and spoils one field, so the refusal can only come
        // from that field. The info made here holds no name, so a cleared one cannot be filled in.
        auto peer = makePeer(kIdA);
        c.change(peer);
        EXPECT_FALSE(store->save(peer).ok());
    }
    EXPECT_TRUE(fs::is_empty(peers()));
    // From the peers folder, "../../escape" climbs past dir_ to its parent, so that is where a
    // record written by joining the path would land.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.plist"));
    EXPECT_EQ(added, 0);

    auto peer = makePeer(kIdA);
    peer.name.clear();
    peer.setInfo(PairingDictionary{{"name", "From info"}, {"model", "Model 1"}});
    ASSERT_TRUE(store->save(peer).ok());
    ASSERT_TRUE(store->save(peer).ok());
    EXPECT_EQ(added, 2) << "a rewrite calls the handler again";
    // Read through a new store, so the values taken from the info must have reached the file.
    auto stored = open()->fetchPeer(FXPairedPeer(kIdA));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value()->name, "From info");
    EXPECT_EQ(stored.value()->model, "Model 1");
    struct stat st {};
    ASSERT_EQ(::stat(store->recordURL(kIdA).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (auto& e : fs::directory_iterator(peers())) EXPECT_EQ(e.path().filename(), kIdA + ".plist") << "no temporary file in peers";
}

// An unpaired key must never come back: removal takes every file that held the identifier.
TEST_F(PairingStoreTest, RemovalTakesEveryFileOfTheIdentifierAndToleratesOneAlreadyGone) {
    fs::create_directory(peers());
    auto peer = makePeer(kIdA);
    // The file name does not match the identifier inside it. Removing only the file at recordURL
    // would leave this one to bring the peer back at the next load, which the reopened store below
    // checks.
    writeBytes(peers() / "copy-under-another-name.plist", encodePeerRecord(peer));
    auto store = open();
    ASSERT_TRUE(store->save(peer).ok());
    ASSERT_TRUE(store->removePeer(peer).ok());
    EXPECT_TRUE(fs::is_empty(peers()));
    EXPECT_FALSE(store->fetchPeer(FXPairedPeer(kIdA)).ok());
    EXPECT_FALSE(open()->fetchPeer(FXPairedPeer(kIdA)).ok());

    ASSERT_TRUE(store->save(peer).ok());
    // The file goes behind the store's back while its table still holds the peer. Removal must
    // still succeed and clear the table.
    fs::remove(store->recordURL(kIdA));
    EXPECT_TRUE(store->removePeer(peer).ok());
    EXPECT_FALSE(store->fetchPeer(FXPairedPeer(kIdA)).ok());
}

TEST_F(PairingStoreTest, PeersFolderProblems) {
    writeBytes(peers(), bytesOf("a file"));
    auto notDir = Store::create(dir_);
    ASSERT_FALSE(notDir.ok());
    EXPECT_EQ(notDir.error().code(), ENOTDIR);
    fs::remove(peers());

    auto store = open();
    ASSERT_TRUE(store->save(makePeer(kIdA)).ok());
    // Saving and counting need the folder and must report its loss, while a peer already loaded
    // can still be looked up.
    fs::remove_all(peers());
    EXPECT_FALSE(store->save(makePeer(kIdB)).ok());
    EXPECT_FALSE(store->numPairedPeers().ok());
    EXPECT_TRUE(store->fetchPeer(FXPairedPeer(kIdA)).ok()) << "lookups answer from the table";
}

// A writer killed at any moment leaves only whole files, and the identity never changes. As many
// kills as fit in a while: a loaded machine makes fewer, not a failure.
TEST_F(PairingStoreTest, SurvivesAWriterKilledAtRandomMoments) {
    std::mt19937 random(std::random_device{}());
    std::string identity;
    // What each kill left is also kept for one run of Python's reader at the end.
    const auto snapshots = test::makeTempDirectory("tandrel-store-snapshots");
    // Runs only once the writer is dead, so the files hold still. A fatal assertion in a lambda
    // returns from the lambda alone, which is why the loop checks HasFatalFailure afterwards.
    auto checkFiles = [&](int round) {
        auto copy = snapshots / std::to_string(round);
        fs::create_directories(copy);
        std::vector<fs::path> files{dir_ / "selfIdentity.plist"};
        // Takes every entry whatever its name, so a half-written temporary file in peers would
        // fail to decode.
        for (auto& e : fs::directory_iterator(peers())) files.push_back(e.path());
        for (auto& f : files) {
            auto bytes = readFileBounded(f, kMaxPairingRecordSize);
            ASSERT_TRUE(bytes.ok()) << f;
            if (f.filename() == "selfIdentity.plist") {
                auto decoded = decodeIdentityRecord(bytes.value());
                ASSERT_TRUE(decoded.ok()) << decoded.error().description();
                EXPECT_EQ(decoded.value()->identifier, identity);
            } else {
                EXPECT_TRUE(decodePeerRecord(bytes.value()).ok()) << f;
            }
            fs::copy_file(f, copy / f.filename());
        }
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    constexpr int kAtLeast = 5, kAtMost = 100;
    // Five rounds run however slow they are; after that the 20 seconds or the cap of 100 ends the
    // loop. At 6 seconds a round, the fifth starts at 24 seconds and no sixth follows.
    for (int round = 0; round < kAtMost && (round < kAtLeast || std::chrono::steady_clock::now() < until); ++round) {
        test::ChildProcess writer({STORE_WRITER, dir_.string()});
        // The bounds stop only a hang: a start is slow on a loaded machine.
        auto id = writer.waitFor("identity ", std::chrono::seconds(120));
        ASSERT_TRUE(id) << "the writer did not report its identity in round " << round;
        if (identity.empty()) identity = *id;
        ASSERT_EQ(*id, identity) << "the identity changed after a kill";
        // Waiting for this line means the writer already has its identity and is about to start
        // its save loop. The kill then comes 0 to 20 ms later.
        ASSERT_TRUE(writer.waitFor("ready", std::chrono::seconds(120))) << "the writer did not report ready in round " << round;
        ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
        int status = writer.stop(SIGKILL);
        // The writer exits by itself when a save or removal fails, so a normal exit here means a
        // store error, not a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
        checkFiles(round);
        if (HasFatalFailure()) break;
    }
    // One interpreter reads the snapshots of all rounds. FMT_BINARY makes it refuse any other
    // plist format, and an exception gives a nonzero exit status.
    std::string python = "python3 -c 'import plistlib,pathlib,sys\n"
                         "for p in pathlib.Path(sys.argv[1]).rglob(\"*.plist\"): plistlib.load(open(p,\"rb\"), fmt=plistlib.FMT_BINARY)' '" +
                         snapshots.string() + "'";
    EXPECT_EQ(std::system(python.c_str()), 0) << "plistlib refused a file";
    fs::remove_all(snapshots);
}

}  // namespace
