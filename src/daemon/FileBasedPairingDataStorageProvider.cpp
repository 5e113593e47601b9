/*
 * Loads paired-peer records into an in-memory table at creation, then keeps that table and the
 * record files in step as peers are saved, looked up and removed. A change goes to the file first
 * and to the table only once the file operation has succeeded, so a failed write leaves lookups as
 * they were. The host identity is not cached: each request for it, or for an auth tag, reads its
 * file again. Methods ending in "Locked" expect the caller to hold lock_, which is not recursive,
 * so completion handlers and the pairing-added handler run after it is released.
 */
#include "daemon/FileBasedPairingDataStorageProvider.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/PairingRecordCoding.hpp"
#include "platform/FileData.hpp"
#include "platform/Handle.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/log/Logger.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "filepairingmanager");
    return l;
}

// Temporary files a crash left behind: "." + a file name + "." + six random characters.
bool isLeftoverTemporary(const std::string& name) {
    // The length test comes first so that size() - 7 cannot wrap around on a short name. For
    // ".selfIdentity.plist.Ab12Cd" the size is 26, the dot before the random part sits at index 19
    // and ".plist." is found, so it counts as a leftover.
    return name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.' &&
           name.find(".plist.") != std::string::npos;
}

void removeLeftoverTemporaries(const std::filesystem::path& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    // Cleaning up is optional: a directory that cannot be opened is left for the later steps of
    // create() to report.
    if (!listing) return;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (!isLeftoverTemporary(name)) continue;
        struct stat st {};
        // The entry is examined without following links, so a link or a directory that happens to
        // have a matching name stays where it is.
        if (::fstatat(::dirfd(listing.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(::dirfd(listing.get()), name.c_str(), 0);
        }
    }
}

// Yields nothing when the peer has no info, the info is not an object, or the key is absent or
// holds something other than a string; save() then falls back to an empty text.
std::optional<std::string> infoText(const FXPairedPeer& peer, const char* key) {
    if (!peer.info() || !peer.info()->is_object()) return std::nullopt;
    auto it = peer.info()->find(key);
    if (it == peer.info()->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An identity file that holds no identity (or none that fits the bounds) may be replaced; any
// other failure to read it must not be, since a new identity unpairs every device.
bool identityIsMissingOrUndecodable(const Error& error) {
    // EACCES, for instance, gives false here, so copyOrCreateSelfIdentityLocked() hands that error
    // to its caller and leaves the stored identity in place.
    if (error.domain() == kPosixErrorDomain) return error.code() == ENOENT || error.code() == EFBIG;
    return error.domain() == kTandrelErrorDomain;
}

}  // namespace

FileBasedPairingDataStorageProvider::FileBasedPairingDataStorageProvider(Private, std::filesystem::path storageURL)
    : storageURL_(std::move(storageURL)) {}

Result<std::shared_ptr<FileBasedPairingDataStorageProvider>> FileBasedPairingDataStorageProvider::create(
    std::filesystem::path storageURL) {
    auto store = std::make_shared<FileBasedPairingDataStorageProvider>(Private(), std::move(storageURL));
    const auto peers = store->storageURL_ / kPeersDirectory;
    // Only this last level is made; the per-user directory must exist already, or mkdir fails with
    // ENOENT. When "peers" exists, lstat looks at the entry itself, so a link to a directory is
    // refused with ENOTDIR as a plain file would be.
    if (::mkdir(peers.c_str(), 0700) != 0) {
        if (errno != EEXIST) return posixError(errno);
        struct stat st {};
        if (::lstat(peers.c_str(), &st) != 0) return posixError(errno);
        if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR);
    }
    // Swept before the store is handed out, while this instance has no write under way whose
    // temporary file could be taken for a leftover.
    removeLeftoverTemporaries(store->storageURL_);
    auto loaded = store->loadPairingRecords();
    if (!loaded) return loaded.error();
    for (auto& record : loaded.value()) {
        if (record.peer.identifier.empty()) TANDREL_BUG(log(), "Pairing decoded from disk without identifier");
        // Two files may hold the same identifier. The one read later supplies the peer, but both
        // names are kept so that removePeer() can delete both; otherwise the remaining file would
        // bring the pairing back at the next start. No lock is needed, since nobody else has the
        // store yet.
        auto& entry = store->pairings_[record.peer.identifier];
        entry.peer = std::move(record.peer);
        entry.fileNames.push_back(std::move(record.fileName));
    }
    log().log("Initialised filesystem-backed pairing store at path %s", store->storageURL_.string());
    return store;
}

// Puts the identifier into the path unchecked, so it must already be known to be fit for a file
// name; save() runs checkPairingRecord() before it gets here.
std::filesystem::path FileBasedPairingDataStorageProvider::recordURL(const std::string& identifier) const {
    return storageURL_ / kPeersDirectory / (identifier + ".plist");
}

// Takes no lock itself: create() calls it before the store is shared, and numPairedPeers() calls
// it with lock_ held.
Result<std::vector<FileBasedPairingDataStorageProvider::Loaded>> FileBasedPairingDataStorageProvider::loadPairingRecords() {
    const auto folder = storageURL_ / kPeersDirectory;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return posixError(errno);
    // closedir() closes the descriptor that fdopendir() was given, so the listing gets a duplicate
    // and fd stays open for reading the records by name.
    UniqueFd listingFd(::dup(fd.get()));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(listingFd ? ::fdopendir(listingFd.get()) : nullptr, ::closedir);
    if (!listing) return posixError(errno);
    // From here the listing owns the descriptor. Releasing it before fdopendir() has succeeded
    // would leak it on failure; not releasing it would close it twice.
    listingFd.release();
    std::vector<Loaded> peers;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto path = (folder / name).string();
        auto bytes = readPairingRecordFile(fd.get(), name);
        // A read failure is carried over as the decode result, so unreadable, undecodable and
        // incomplete records all end in the one log line below. The file itself is left on disk.
        Result<FXPairedPeer> peer =
            bytes ? decodePeerRecord(bytes.value(), NonDictionaryInfo::readAsAbsent) : Result<FXPairedPeer>(bytes.error());
        if (peer && !peer.value().altIRK) peer = TandrelError::dataCorrupted("The pairing record is missing expected fields");
        if (!peer) {
            log().error("Error reading pairing record from file %s: %s", path, peer.error().description());
            continue;
        }
        peers.push_back({std::move(peer).value(), std::move(name)});
    }
    log().debug("Fetched %ld pairing records from disk", static_cast<long>(peers.size()));
    return peers;
}

// Needs lock_ held. Failures keep their error domain, because copyOrCreateSelfIdentityLocked()
// decides from it whether a new identity may be made.
Result<std::shared_ptr<FXPairingIdentity>> FileBasedPairingDataStorageProvider::fetchSelfIdentityLocked() {
    log().info("Fetching self identity from disk");
    UniqueFd dir(::open(storageURL_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return posixError(errno);
    auto bytes = readPairingRecordFile(dir.get(), kSelfIdentityFile);
    if (!bytes) return bytes.error();
    auto identity = decodeIdentityRecord(bytes.value());
    // The raw bytes include the secret key, so they are wiped before the result is looked at,
    // which covers a failed decode too.
    secureWipe(bytes.value());
    if (!identity) return identity.error();
    log().info("Successfully fetched self identity from disk");
    return identity;
}

// Needs lock_ held. An incomplete identity is refused before the file is touched, so it cannot
// replace a complete one.
Result<void> FileBasedPairingDataStorageProvider::saveSelfIdentityLocked(const FXPairingIdentity& identity) {
    log().info("Saving self identity to disk");
    if (identity.identifier.empty() || identity.publicKey.empty() || identity.secretKey.empty() || !identity.altIRK) {
        return TandrelError::dataCorrupted("The pairing identity is missing expected fields");
    }
    Bytes record;
    try {
        record = encodeIdentityRecord(identity);
    } catch (const Error& e) {
        return e;
    }
    auto written = writeFileAtomically(storageURL_ / kSelfIdentityFile, record, 0600);
    // Wiped before the outcome is checked, so the encoded secret key does not stay in this buffer
    // after a failed write either.
    secureWipe(record);
    if (!written) return written.error();
    log().info("Successfully saved self identity to disk");
    return {};
}

// Needs lock_ held throughout, so that two callers finding no identity cannot each create one. A
// stored identity is returned as it is; a missing one is created; an undecodable or oversized one
// is first moved aside; any other error is returned.
Result<std::shared_ptr<FXPairingIdentity>> FileBasedPairingDataStorageProvider::copyOrCreateSelfIdentityLocked() {
    auto stored = fetchSelfIdentityLocked();
    if (stored) return stored;
    if (!identityIsMissingOrUndecodable(stored.error())) return stored.error();
    const bool missing = stored.error().domain() == kPosixErrorDomain && stored.error().code() == ENOENT;
    // None yet is the first start, not a failure.
    if (missing) log().info("No self identity on disk yet. Creating new identity");
    else log().error("Failed to fetch self identity from disk due to error: %s. Creating new identity", stored.error().description());
    // Kept aside rather than overwritten, so an identity that only looked damaged is not lost.
    const auto path = storageURL_ / kSelfIdentityFile;
    if (!missing) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
        auto aside = storageURL_ / (std::string(kSelfIdentityFile) + ".unreadable-" + std::to_string(seconds));
        // The new name looks like "selfIdentity.plist.unreadable-1700000000", which the leftover
        // sweep does not match because it has no leading dot. ENOENT is accepted since the path is
        // then free anyway; any other failure stops here, before the old file could be
        // overwritten.
        if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return posixError(errno);
    }
    auto identity = FXPairingIdentity::generate();
    // The identity is handed out only once it is on disk; otherwise devices could pair with one
    // that the next start would not find.
    if (auto saved = saveSelfIdentityLocked(*identity); !saved) return saved.error();
    return identity;
}

void FileBasedPairingDataStorageProvider::copyOrCreateSelfIdentity(
    std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completionHandler) {
    // The lambda limits the lock to the file work. The handler runs after it returns, so it may
    // call back into the store without deadlocking.
    Result<std::shared_ptr<FXPairingIdentity>> identity = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return copyOrCreateSelfIdentityLocked();
    }();
    completionHandler(std::move(identity));
}

void FileBasedPairingDataStorageProvider::generateAuthTagCreatingSelfIdentityIfRequired(
    Bytes data, std::function<void(Result<Bytes>)> completionHandler) {
    Result<std::shared_ptr<FXPairingIdentity>> identity = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return copyOrCreateSelfIdentityLocked();
    }();
    if (!identity) return completionHandler(identity.error());
    completionHandler(authTag(*identity.value(), data, kAuthTagTypeDnssdAdvert));
}

// Unlike the variant with a completion handler, this one does not create an identity: with none on
// disk the read error is returned.
Result<Bytes> FileBasedPairingDataStorageProvider::generateAuthTag(ByteView data) {
    Result<std::shared_ptr<FXPairingIdentity>> identity = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return fetchSelfIdentityLocked();
    }();
    if (!identity) return identity.error();
    return authTag(*identity.value(), data, kAuthTagTypeDnssdAdvert);
}

Result<std::shared_ptr<FXPairedPeer>> FileBasedPairingDataStorageProvider::fetchPeer(const FXPairedPeer& matching) {
    log().debug("Trying to find peer based on identifier");
    std::lock_guard<std::mutex> g(lock_);
    // A given identifier decides alone: if it is unknown, the answer is "not found" even when the
    // public key would match. The key is compared only when the identifier is empty.
    if (!matching.identifier.empty()) {
        auto it = pairings_.find(matching.identifier);
        if (it == pairings_.end()) return pairingItemNotFound();
        log().debug("Found paired peer matching query");
        return std::make_shared<FXPairedPeer>(it->second.peer);
    }
    log().debug("Trying to find peer based on public key");
    for (const auto& [identifier, entry] : pairings_) {
        if (entry.peer.publicKey == matching.publicKey) {
            log().debug("Found paired peer matching query");
            return std::make_shared<FXPairedPeer>(entry.peer);
        }
    }
    return pairingItemNotFound();
}

Result<void> FileBasedPairingDataStorageProvider::save(const FXPairedPeer& given) {
    FXPairedPeer peer = given;
    // Name and model may arrive only inside the info, so they are filled in on the copy before the
    // check. A name is required, while the model may stay empty.
    if (peer.name.empty()) peer.name = infoText(peer, "name").value_or("");
    if (peer.model.empty()) peer.model = infoText(peer, "model").value_or("");
    if (peer.name.empty() || peer.publicKey.empty() || !peer.altIRK || peer.identifier.empty()) {
        return TandrelError::dataCorrupted("The pairing record is missing expected fields");
    }
    // The identifier names the file: only canonical UUID text may reach the path.
    if (auto checked = checkPairingRecord(peer); !checked) return checked.error();
    Bytes record;
    try {
        record = encodePeerRecord(peer);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return TandrelError::dataCorrupted(std::string("The pairing record cannot be written: ") + e.what());
    }
    // Tested before the lock is taken, so an oversized record reaches neither the disk nor the
    // table.
    if (record.size() > kMaxPairingRecordSize) return TandrelError::dataCorrupted("The pairing record is too large");
    PairingAddedHandler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (auto written = writeFileAtomically(recordURL(peer.identifier), record, 0600, storageURL_); !written) {
            return written.error();
        }
        // An entry loaded from a file with another name keeps that name and gains the canonical
        // one, so removePeer() finds both. The search below stops repeated saves from adding the
        // same name again.
        auto& entry = pairings_[peer.identifier];
        entry.peer = peer;
        const std::string fileName = peer.identifier + ".plist";
        if (std::find(entry.fileNames.begin(), entry.fileNames.end(), fileName) == entry.fileNames.end()) {
            entry.fileNames.push_back(fileName);
        }
        // Copied under the lock and called after it, so the handler can use the store, for example
        // to fetch the peer just saved.
        handler = pairingAddedHandler_;
    }
    if (handler) handler(peer);
    return {};
}

Result<void> FileBasedPairingDataStorageProvider::removePeer(const FXPairedPeer& peer) {
    if (peer.identifier.empty()) TANDREL_BUG(log(), "Trying to delete a pairing without an identifier");
    log().log("Removing record for peer: %s", peer.identifier);
    std::lock_guard<std::mutex> g(lock_);
    // Names read from the folder, and the one a save would write when the identifier can name a file.
    std::set<std::string> names;
    // Text that is not a canonical UUID could contain a path separator, so it is not turned into a
    // file name here; files that were loaded under such an identifier are still removed by their
    // recorded names.
    if (isCanonicalUuidText(peer.identifier)) names.insert(peer.identifier + ".plist");
    if (auto it = pairings_.find(peer.identifier); it != pairings_.end()) {
        names.insert(it->second.fileNames.begin(), it->second.fileNames.end());
    }
    const auto folder = storageURL_ / kPeersDirectory;
    for (const auto& name : names) {
        if (::unlink((folder / name).c_str()) != 0 && errno != ENOENT) return posixError(errno);
    }
    if (auto synced = syncDirectory(folder); !synced) return synced.error();
    // Erased only after the deletions have been synced. If an earlier step fails, the entry keeps
    // its file names and the call can be repeated, as files already gone are passed over.
    pairings_.erase(peer.identifier);
    return {};
}

std::shared_ptr<FXPairedPeer> FileBasedPairingDataStorageProvider::resolve(ByteView tag, ByteView data, std::uint8_t type) {
    std::lock_guard<std::mutex> g(lock_);
    // The table is keyed by identifier and a tag cannot be looked up in it, so entries are tried
    // in identifier order until one verifies. No match gives null.
    for (const auto& [identifier, entry] : pairings_) {
        if (verify(entry.peer, tag, data, type)) return std::make_shared<FXPairedPeer>(entry.peer);
    }
    return nullptr;
}

std::shared_ptr<FXPairedPeer> FileBasedPairingDataStorageProvider::pairedPeer(const std::string& forUDID) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [identifier, entry] : pairings_) {
        if (udid(entry.peer) == forUDID) return std::make_shared<FXPairedPeer>(entry.peer);
    }
    return nullptr;
}

Result<std::int64_t> FileBasedPairingDataStorageProvider::numPairedPeers() {
    std::lock_guard<std::mutex> g(lock_);
    // Reads the folder under the lock so that a save or removal cannot change it midway. Files are
    // counted rather than identifiers: two files with the same identifier count as two, though the
    // table holds one entry, and unreadable files are left out.
    auto loaded = loadPairingRecords();
    if (!loaded) return loaded.error();
    return static_cast<std::int64_t>(loaded.value().size());
}

void FileBasedPairingDataStorageProvider::setPairingAddedHandler(PairingAddedHandler handler) {
    // A save that has already copied the previous handler may still call it after this returns.
    std::lock_guard<std::mutex> g(lock_);
    pairingAddedHandler_ = std::move(handler);
}

}  // namespace tandrel
