/*
 * Stores the own identity and the paired peers as files and reads them back with checks. Methods
 * that touch the files take lock_ and use the Locked helpers, which expect it held and must not
 * take it again. A peer record is read, decoded and compared with the identifier in its file name.
 * Listing, lookup by key, tag matching and counting share one directory walk, eachPeerFile(), and
 * differ in how they treat a bad file.
 */
#include "DirectoryPairingStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "controlchannel/PairedPeerInfo.hpp"
#include "controlchannel/PairingRecordCoding.hpp"
#include "platform/FileData.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/pairing/Uuid.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel::sim {

namespace {

constexpr const char* kSuffix = ".plist";

Error corrupt(const std::string& what) { return TandrelError::dataCorrupted("Pairing store: " + what); }

// A directory of this user with no access for others, made when missing.
Result<void> ensurePrivateDirectory(const std::filesystem::path& dir) {
    // mkdir makes only the last part of the path, so the parent must exist. A name already taken
    // is no failure yet; the checks below decide.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link fails as ENOTDIR even when it leads to a
    // directory.
    if (::lstat(dir.c_str(), &st) != 0) return posixError(errno);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR);
    if (st.st_uid != ::geteuid()) return posixError(EPERM);
    // A mode of 0755 leaves 055 under the mask and is narrowed to 0700; 0700 leaves 0 and is not
    // touched.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return posixError(errno);
    return {};
}

}  // namespace

Result<std::shared_ptr<DirectoryPairingStore>> DirectoryPairingStore::open(const std::filesystem::path& directory) {
    if (directory.empty()) return TandrelError::invalidInput();
    if (auto made = ensurePrivateDirectory(directory); !made) return made.error();
    if (auto made = ensurePrivateDirectory(directory / "peers"); !made) return made.error();
    return std::make_shared<DirectoryPairingStore>(directory);
}

void DirectoryPairingStore::setIdentityDescription(std::string name, std::string model) {
    std::lock_guard<std::mutex> g(lock_);
    identityName_ = std::move(name);
    identityModel_ = std::move(model);
}

std::filesystem::path DirectoryPairingStore::peerPath(const std::string& identifier) const {
    // Only canonical UUID text becomes part of a path, so an identifier with a slash or dots names
    // no file. fetchPeer() and removePeer() report the empty path as not found.
    if (!isCanonicalUuidText(identifier)) return {};
    return directory_ / "peers" / (identifier + kSuffix);
}

Result<std::shared_ptr<FXPairingIdentity>> DirectoryPairingStore::readIdentityLocked() {
    auto bytes = readPairingRecordFile(AT_FDCWD, identityPath());
    if (!bytes) return bytes.error();
    auto identity = decodeIdentityRecord(bytes.value());
    // Wiped before the result is looked at, so a record that fails to decode leaves no bytes in
    // this buffer either.
    secureWipe(bytes.value());
    if (!identity) return identity.error();
    identity.value()->name = identityName_;
    identity.value()->model = identityModel_;
    return identity;
}

Result<std::shared_ptr<FXPairingIdentity>> DirectoryPairingStore::copyOrCreateLocked() {
    auto stored = readIdentityLocked();
    // Only a missing file leads to a new identity; a damaged or unreadable one is returned as its
    // error. The domain counts too, since code 2 means ENOENT on Linux only among POSIX errors.
    if (stored || stored.error().domain() != kPosixErrorDomain || stored.error().code() != ENOENT) return stored;
    auto identity = FXPairingIdentity::generate();
    Bytes record = encodeIdentityRecord(*identity);
    auto written = writeFileAtomically(identityPath(), record, 0600);
    secureWipe(record);
    // An identity that could not be stored is not handed out, as a later call would make a
    // different one.
    if (!written) return written.error();
    identity->name = identityName_;
    identity->model = identityModel_;
    return identity;
}

Result<std::shared_ptr<FXPairingIdentity>> DirectoryPairingStore::selfIdentity() {
    std::lock_guard<std::mutex> g(lock_);
    return readIdentityLocked();
}

void DirectoryPairingStore::copyOrCreateSelfIdentity(
    std::function<void(Result<std::shared_ptr<FXPairingIdentity>>)> completionHandler) {
    // The lock ends with this block, so the handler may call the store again; lock_ is not
    // recursive.
    Result<std::shared_ptr<FXPairingIdentity>> result = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return copyOrCreateLocked();
    }();
    completionHandler(std::move(result));
}

Result<std::shared_ptr<FXPairedPeer>> DirectoryPairingStore::fetchPeer(const FXPairedPeer& matching) {
    std::lock_guard<std::mutex> g(lock_);
    if (!matching.identifier.empty()) {
        auto path = peerPath(matching.identifier);
        if (path.empty()) return pairingItemNotFound();
        auto bytes = readPairingRecordFile(AT_FDCWD, path);
        if (!bytes) return bytes.error().code() == ENOENT ? pairingItemNotFound() : bytes.error();
        auto peer = decodePeerRecord(bytes.value());
        if (!peer) return peer.error();
        // Catches a record file copied or renamed to another peer's name.
        if (peer.value().identifier != matching.identifier) return corrupt("record stored under another identifier");
        return std::make_shared<FXPairedPeer>(std::move(peer).value());
    }
    // Without an identifier the whole directory is read, and one damaged file fails the lookup
    // even if the wanted peer is sound.
    auto all = peersLocked(false);
    if (!all) return all.error();
    for (auto& peer : all.value())
        if (peer.publicKey == matching.publicKey) return std::make_shared<FXPairedPeer>(std::move(peer));
    return pairingItemNotFound();
}

Result<void> DirectoryPairingStore::save(const FXPairedPeer& peer) {
    if (auto checked = checkPairingRecord(peer); !checked) return checked.error();
    Bytes record;
    // Encoding can throw while this method reports by Result, so exceptions end here. It happens
    // before the lock is taken, which then covers just the write.
    try {
        record = encodePeerRecord(peer);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return corrupt(std::string("peer record cannot be written: ") + e.what());
    }
    if (record.size() > kMaxRecordSize) return corrupt("peer record too large");
    std::lock_guard<std::mutex> g(lock_);
    return writeFileAtomically(peerPath(peer.identifier), record, 0600);
}

Result<void> DirectoryPairingStore::removePeer(const std::string& identifier) {
    std::lock_guard<std::mutex> g(lock_);
    auto path = peerPath(identifier);
    if (path.empty()) return pairingItemNotFound();
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? pairingItemNotFound() : posixError(errno);
    return {};
}

namespace {

// Walks the peer records in the directory: onRecord gets each name with its identifier, or an
// error for a name no record can have. Stops at the first failure it returns.
Result<void> eachPeerFile(const std::filesystem::path& dir,
                          const std::function<Result<void>(int dirFd, const std::string& name, Result<std::string> identifier)>& onRecord) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return posixError(errno);
    std::size_t seen = 0;
    while (dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        // Temporary files of a write in progress start with a dot.
        if (name.empty() || name[0] == '.') continue;
        // Unexpected files count too: 1024 names pass and the next one ends the walk, even for
        // callers that skip damaged records.
        if (++seen > DirectoryPairingStore::kMaxPeers) return corrupt("too many peer records");
        // A UUID has 36 characters, so a valid name has 42 and the first 36 are kept. Any other
        // name reaches onRecord as an error.
        std::string identifier = name.size() > 6 && name.ends_with(kSuffix) ? name.substr(0, name.size() - 6) : "";
        Result<std::string> id = isCanonicalUuidText(identifier) ? Result<std::string>(identifier) : corrupt("unexpected file " + name);
        if (auto r = onRecord(::dirfd(listing.get()), name, std::move(id)); !r) return r;
    }
    return {};
}

Result<FXPairedPeer> readPeerFile(const std::filesystem::path& path, const std::string& identifier) {
    auto bytes = readPairingRecordFile(AT_FDCWD, path);
    Result<FXPairedPeer> peer = bytes ? decodePeerRecord(bytes.value()) : Result<FXPairedPeer>(bytes.error());
    if (peer && peer.value().identifier != identifier) peer = corrupt("record stored under another identifier");
    return peer;
}

}  // namespace

bool DirectoryPairingStore::CheckedFile::operator==(const CheckedFile& o) const {
    // A rewrite by rename normally brings a new inode; an edit in place moves the times. The
    // change time is compared as well because a program can set the modification time back but not
    // that one.
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

// The caller holds lock_. skipDamaged passes over bad records and unexpected names only: a
// directory that cannot be opened or holds too many files still fails.
Result<std::vector<FXPairedPeer>> DirectoryPairingStore::peersLocked(bool skipDamaged) {
    auto dir = directory_ / "peers";
    std::vector<FXPairedPeer> peers;
    auto walked = eachPeerFile(dir, [&](int, const std::string& name, Result<std::string> identifier) -> Result<void> {
        Result<FXPairedPeer> peer = identifier ? readPeerFile(dir / name, identifier.value()) : Result<FXPairedPeer>(identifier.error());
        if (peer) {
            peers.push_back(std::move(peer).value());
        } else if (!skipDamaged) {
            return peer.error();
        }
        return {};
    });
    if (!walked) return walked.error();
    return peers;
}

Result<std::vector<FXPairedPeer>> DirectoryPairingStore::peers() {
    std::lock_guard<std::mutex> g(lock_);
    return peersLocked(false);
}

std::shared_ptr<FXPairedPeer> DirectoryPairingStore::resolve(ByteView tag, ByteView data, std::uint8_t type) {
    std::lock_guard<std::mutex> g(lock_);
    // One damaged record must not hide a sound peer here. A failed walk gives null, just like a
    // tag no peer matches.
    auto all = peersLocked(true);
    if (!all) return nullptr;
    for (auto& peer : all.value())
        if (verify(peer, tag, data, type)) return std::make_shared<FXPairedPeer>(std::move(peer));
    return nullptr;
}

Result<Bytes> DirectoryPairingStore::generateAuthTag(ByteView data) {
    // selfIdentity() takes lock_, so it must not be held here. A missing identity is an error, not
    // created as in the method below.
    auto identity = selfIdentity();
    if (!identity) return identity.error();
    return authTag(*identity.value(), data, kAuthTagTypeDnssdAdvert);
}

void DirectoryPairingStore::generateAuthTagCreatingSelfIdentityIfRequired(Bytes data,
                                                                          std::function<void(Result<Bytes>)> completionHandler) {
    Result<std::shared_ptr<FXPairingIdentity>> identity = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return copyOrCreateLocked();
    }();
    if (!identity) return completionHandler(identity.error());
    completionHandler(authTag(*identity.value(), data, kAuthTagTypeDnssdAdvert));
}

// Asked at every pairing session: a file already found sound and unchanged since is not read
// again, yet a damaged one fails the count as it fails peers().
Result<std::int64_t> DirectoryPairingStore::numPairedPeers() {
    std::lock_guard<std::mutex> g(lock_);
    auto dir = directory_ / "peers";
    // Built anew each time and kept only when the whole walk succeeds, so removed files drop out
    // and a failed count leaves the earlier findings.
    std::map<std::string, CheckedFile> sound;
    auto walked = eachPeerFile(dir, [&](int dirFd, const std::string& name, Result<std::string> identifier) -> Result<void> {
        if (!identifier) return identifier.error();
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posixError(errno);
        // Taken before the file is read: if it changes in between, the remembered values no longer
        // match and the next count reads it again.
        CheckedFile file{st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        auto known = soundPeerFiles_.find(name);
        if (known == soundPeerFiles_.end() || !(known->second == file)) {
            auto peer = readPeerFile(dir / name, identifier.value());
            if (!peer) return peer.error();
        }
        sound.emplace(name, file);
        return {};
    });
    if (!walked) return walked.error();
    soundPeerFiles_ = std::move(sound);
    return static_cast<std::int64_t>(soundPeerFiles_.size());
}

}  // namespace tandrel::sim
