#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controlchannel/PairingDataStorageProvider.hpp"

namespace tandrel {

// The daemon's pairing store: the host identity in "selfIdentity.plist" and one record per
// paired device in "peers/<identifier>.plist" below the per-user directory, as binary property
// lists of mode 0600. Peers are read once at creation into a table; lookups answer from it and
// every change goes to disk first.
//
// Called from the start-up thread, the device-management queue and the client queue: a lock
// guards the table and the files, and records are copied in and out, so no caller shares a
// record another may be changing. Every file is replaced whole through a temporary file in
// the per-user directory (never in "peers", whose every entry is read as a record), synced and
// renamed, so a crash at any moment leaves the old or the new content.
class FileBasedPairingDataStorageProvider final : public PairingDataStorageProvider {
public:
    using PairingAddedHandler = std::function<void(const FXPairedPeer&)>;

    static constexpr const char* kSelfIdentityFile = "selfIdentity.plist";
    static constexpr const char* kPeersDirectory = "peers";

    // Makes "peers" when missing and loads every record; unreadable records are logged and
    // skipped.
    static Result<std::shared_ptr<FileBasedPairingDataStorageProvider>> create(std::filesystem::path storageURL);

    void copyOrCreateSelfIdentity(std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completionHandler) override;
    Result<std::shared_ptr<FXPairedPeer>> fetchPeer(const FXPairedPeer& matching) override;
    Result<void> save(const FXPairedPeer& peer) override;
    std::shared_ptr<FXPairedPeer> resolve(ByteView authTag, ByteView data, std::uint8_t type) override;
    Result<Bytes> generateAuthTag(ByteView data) override;
    void generateAuthTagCreatingSelfIdentityIfRequired(Bytes data, std::function<void(Result<Bytes>)> completionHandler) override;
    // Counts the records on disk, not the table.
    Result<std::int64_t> numPairedPeers() override;

    // Deletes the record and every other file that loaded the same identifier; a file that is
    // already gone counts as deleted.
    Result<void> removePeer(const FXPairedPeer& peer);
    std::shared_ptr<FXPairedPeer> pairedPeer(const std::string& forUDID);
    // Called after every successful save, on the saving thread, outside the store's lock.
    void setPairingAddedHandler(PairingAddedHandler handler);

    std::filesystem::path recordURL(const std::string& identifier) const;
    const std::filesystem::path& storageURL() const { return storageURL_; }

    struct Private {};
    FileBasedPairingDataStorageProvider(Private, std::filesystem::path storageURL);

private:
    struct Loaded {
        FXPairedPeer peer;
        std::string fileName;
    };
    struct Entry {
        FXPairedPeer peer;
        std::vector<std::string> fileNames;  // every file in "peers" that holds this identifier
    };

    Result<std::shared_ptr<FXPairingIdentity>> fetchSelfIdentityLocked();
    Result<void> saveSelfIdentityLocked(const FXPairingIdentity& identity);
    Result<std::shared_ptr<FXPairingIdentity>> copyOrCreateSelfIdentityLocked();
    Result<std::vector<Loaded>> loadPairingRecords();

    const std::filesystem::path storageURL_;
    std::mutex lock_;
    std::map<std::string, Entry> pairings_;  // by identifier; under lock_
    PairingAddedHandler pairingAddedHandler_;  // under lock_
};

}  // namespace tandrel
