#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controlchannel/PairingDataStorageProvider.hpp"
#include "controlchannel/PairingRecordCoding.hpp"

namespace tandrel::sim {

// A pairing store in one directory, for the simulator, the demo host and tests: the own
// identity in "selfIdentity.plist" (made on first use) and one binary property list per
// paired peer in "peers/<identifier>.plist". Files are written whole (temporary file and
// rename) with mode 0600 inside 0700 directories, and every read is bounded and checked: a
// damaged file is an error, never a crash and never silently replaced. No record is cached, so
// another process (a test) sees each save at once; the count remembers only which files it
// found sound, by inode, size and times, so that it reads a file again only once it changed.
// Safe to call from any thread.
class DirectoryPairingStore final : public PairingDataStorageProvider {
public:
    static constexpr std::size_t kMaxRecordSize = kMaxPairingRecordSize;
    static constexpr std::size_t kMaxPeers = 1024;

    // Creates the directory and "peers" when missing; an existing one must be a directory of
    // this user.
    static Result<std::shared_ptr<DirectoryPairingStore>> open(const std::filesystem::path& directory);

    // The name and model the own identity shows its peers.
    void setIdentityDescription(std::string name, std::string model);

    void copyOrCreateSelfIdentity(std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completionHandler) override;
    // By identifier, or by public key when the query has no identifier.
    Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& matching) override;
    Result<void> save(const FXPairedPeer& peer) override;
    // Damaged records are skipped here (there is no error to report).
    std::shared_ptr<FXPairedPeer> resolve(ByteView authTag, ByteView data, std::uint8_t type) override;
    Result<Bytes> generateAuthTag(ByteView data) override;
    void generateAuthTagCreatingSelfIdentityIfRequired(Bytes data, std::function<void(Result<Bytes>)> completionHandler) override;
    Result<std::int64_t> numPairedPeers() override;

    // The stored identity; an error when there is none yet.
    Result<std::shared_ptr<FXPairingIdentity>> selfIdentity();
    // Every stored peer; the first damaged record fails the whole read.
    Result<std::vector<FXPairedPeer>> peers();
    Result<void> removePeer(const std::string& identifier);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path identityPath() const { return directory_ / "selfIdentity.plist"; }
    // Empty for an identifier that is no upper-case UUID text.
    std::filesystem::path peerPath(const std::string& identifier) const;

    explicit DirectoryPairingStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

private:
    Result<std::shared_ptr<FXPairingIdentity>> readIdentityLocked();
    Result<std::shared_ptr<FXPairingIdentity>> copyOrCreateLocked();
    Result<std::vector<FXPairedPeer>> peersLocked(bool skipDamaged);

    // A peer file as the count last found it sound.
    struct CheckedFile {
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        bool operator==(const CheckedFile& other) const;
    };

    const std::filesystem::path directory_;
    std::mutex lock_;
    std::map<std::string, CheckedFile> soundPeerFiles_;
    std::string identityName_ = "Tandrel";
    std::string identityModel_ = "Linux";
};

// The record formats, also used by the fuzz target.
using tandrel::decodeIdentityRecord;
using tandrel::decodePeerRecord;
using tandrel::encodeIdentityRecord;
using tandrel::encodePeerRecord;

}  // namespace tandrel::sim
