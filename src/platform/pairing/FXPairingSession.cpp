/*
 * Pairs a host with a device by PIN, or proves an earlier pairing again, as a step machine run on
 * the session's queue. The public methods post there; the engine decodes a message, checks its
 * state number against the current step and calls that step's handler. Setup runs from PS1 to PS6:
 * SRP over the PIN yields K_, under which signed long-term keys are exchanged. Verify runs from
 * PV1 to PV4: ephemeral X25519 keys yield Z_, and both sides sign them with their long-term keys.
 * Success stores peer and secret under resultLock_, and streams are opened from that secret.
 */
#include "platform/NoDestructor.hpp"
#include "platform/pairing/FXPairingSession.hpp"

#include <cstdio>

#include "platform/crypto/ChaCha20Poly1305.hpp"
#include "platform/crypto/Curve25519.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Random.hpp"
#include "platform/log/Logger.hpp"
#include "platform/pairing/PairingAttemptLimiter.hpp"
#include "platform/pairing/PairingError.hpp"
#include "platform/coding/Value.hpp"
#include "platform/pairing/PairingMessage.hpp"
#include "platform/pairing/Srp.hpp"
#include "platform/pairing/Uuid.hpp"
#include "platform/Data.hpp"

namespace tandrel {
namespace {

const Logger& logger() {
    static const NoDestructor<Logger> l(kLogSubsystem, "pairing");
    return *l;
}

// Goes into the SRP private key and the client proof on both sides, so host and device need the
// same text or a right PIN is refused.
constexpr std::string_view kSrpUser = "tandrel-pair-setup";
// Compared for equality in deviceOnPS1(), without negotiation: a device with another number here
// refuses hosts that send 1.
constexpr std::uint8_t kProtocolVersion = 1;

// The values travel as one byte in PS1. Only shownPIN lets the host ask for a PIN again after a
// refusal or a back-off; with the others the same PIN would just be sent again, so the host gives
// up. A new value needs the range check in deviceOnPS1() widened.
enum class Method : std::uint8_t { shownPIN = 0, fixedPIN = 1, promptlessUpgrade = 2 };

// Wire error codes.
enum WireError : std::uint8_t {
    kWireAuthentication = 1,
    kWireBackOff = 2,
    kWireTooManyAttempts = 3,
    kWireUnavailable = 4,
    kWireUnknownPeer = 5,
};

// A code outside the enum is kept in the text, so 9 becomes peerRefused with "Peer reported error
// 9".
Error errorFromWire(std::uint8_t code) {
    switch (code) {
    case kWireAuthentication: return pairingError(PairingErrorCode::authenticationFailed, "Peer reported an authentication failure");
    case kWireBackOff: return pairingError(PairingErrorCode::backOff);
    case kWireTooManyAttempts: return pairingError(PairingErrorCode::tooManyAttempts);
    case kWireUnavailable: return pairingError(PairingErrorCode::unavailable, "Peer reported pairing as unavailable");
    case kWireUnknownPeer: return pairingError(PairingErrorCode::unknownPeer, "Peer does not know this side");
    default: return pairingError(PairingErrorCode::peerRefused, "Peer reported error " + std::to_string(code));
    }
}

// Dictionaries travel as Tessel bytes.
Result<Bytes> encodePairingDictionary(const PairingDictionary& dictionary) {
    // encodeTessel() reports failure by throwing an Error. It is turned into a Result here so that
    // it reaches failAndTell() instead of unwinding through the queue's block; the thrown error
    // stays attached as the underlying one.
    try {
        return encodeTessel(dictionary);
    } catch (const Error& e) {
        Error error = pairingError(PairingErrorCode::unavailable, "Pairing dictionary cannot be encoded");
        error.setUnderlying(std::make_shared<Error>(e));
        return error;
    }
}

Result<PairingDictionary> decodePairingDictionary(ByteView bytes) {
    try {
        return decodeTessel(bytes);
    } catch (const Error& e) {
        Error error = pairingError(PairingErrorCode::invalidMessage, "Pairing dictionary does not decode");
        error.setUnderlying(std::make_shared<Error>(e));
        return error;
    }
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The nonce is the same fixed value on each call, so a key may seal one message only. Callers keep
// to this by deriving a key per message, with labels such as "ps5" and "ps6", from a secret that
// is new in each exchange.
Bytes sealOnce(ByteView key, ByteView plain) {
    ChaCha20Poly1305 aead(key);
    return aead.seal(ChaCha20Poly1305::Nonce{}, {}, plain);
}

// Absent when the authentication tag does not match, be it for a wrong key or for changed data.
std::optional<Bytes> openOnce(ByteView key, ByteView sealed) {
    ChaCha20Poly1305 aead(key);
    return aead.open(ChaCha20Poly1305::Nonce{}, {}, sealed);
}

std::string randomPIN() {
    // Rejection sampling keeps all million PINs equally likely.
    constexpr std::uint32_t kLimit = 4294000000u;
    // 4294000000 is 4294 times a million, the largest such multiple below 2^32. If the 967296
    // values from there up were kept, the PINs 000000 to 967295 would each have 4295 values
    // leading to them and the others 4294.
    std::uint32_t v;
    do {
        Bytes r = randomBytes(4);
        v = (std::uint32_t(r[0]) << 24) | (std::uint32_t(r[1]) << 16) | (std::uint32_t(r[2]) << 8) | r[3];
    } while (v >= kLimit);
    char text[8];
    // Leading zeros are part of the PIN, as it is used as text: v = 1000042 gives "000042".
    std::snprintf(text, sizeof text, "%06u", v % 1000000u);
    return text;
}

// What a peer sends about itself inside a sealed message.
struct PeerProof {
    Bytes identifier;
    Bytes signature;
    // Required in pair-setup, where the key is new to this side. Pair-verify does not ask for it
    // and checks against the stored key instead.
    std::optional<Bytes> longTermKey;
    std::optional<Bytes> irk;
    std::optional<Bytes> info;
    std::optional<Bytes> acl;
};

// Unpacks the opened content of a sealed message. With withKey set, a result has longTermKey
// filled in, which acceptSetupProof() and peerFromProof() count on when they dereference it.
Result<PeerProof> parseProof(ByteView plain, bool withKey) {
    auto decoded = PairingMessage::decode(plain);
    if (!decoded) return decoded.error();
    const PairingMessage& m = decoded.value();
    const Bytes* id = m.get(PairingItem::identifier);
    const Bytes* sig = m.get(PairingItem::signature);
    const Bytes* key = m.get(PairingItem::longTermPublicKey);
    if (!id || !sig || (withKey && !key)) return pairingError(PairingErrorCode::invalidMessage, "Sealed pairing data incomplete");
    PeerProof p{*id, *sig, {}, {}, {}, {}};
    if (key) p.longTermKey = *key;
    if (const Bytes* v = m.get(PairingItem::irk)) p.irk = *v;
    if (const Bytes* v = m.get(PairingItem::info)) p.info = *v;
    if (const Bytes* v = m.get(PairingItem::acl)) p.acl = *v;
    return p;
}

}  // namespace

// Holds the protocol state and the secrets of one session. It has no lock of its own: the session
// reaches it through blocks on queue_, so that queue must run them one after the other. Once step_
// is done, fail() and succeed() return at once, which keeps the completion handler to one call at
// most.
class FXPairingSession::Engine {
public:
    explicit Engine(FXPairingSession& session) : s_(session) {}
    ~Engine() { wipe(); }

    void activate();
    void received(ByteView data);
    void tryPIN(std::string pin);
    void wipe();

private:
    // The awaitPS and awaitPV steps name the message expected from the peer; awaitPIN waits for
    // tryPIN() instead. The numeric values index kExpected in received(), so a step that is added
    // or moved needs the same change in that table.
    enum class Step {
        idle,
        awaitPS1, awaitPS2, awaitPIN, awaitPS3, awaitPS4, awaitPS5, awaitPS6,
        awaitPV1, awaitPV2, awaitPV3, awaitPV4,
        done,
    };

    bool isHost() const {
        return s_.sessionType_ == kFXPairingSessionTypeHostPairSetup || s_.sessionType_ == kFXPairingSessionTypeHostPairVerify;
    }
    // invalidate() can set the flag from another thread, or from inside a handler, while a step is
    // still running. That is why it is asked again right before each handler call rather than once
    // per message.
    bool live() const { return !s_.invalidated_.load(); }

    void send(std::uint32_t flags, const PairingMessage& m);
    void tell(std::uint8_t state, std::uint8_t wireError);
    void fail(Error error);
    void failAndTell(Error error, std::uint8_t wireError);
    void succeed(std::shared_ptr<FXPairedPeer> peer, const Bytes& secret);
    std::uint8_t nextOwnState() const;
    // The error a refusal carries: in answer to PS3 an authentication error means "wrong PIN,
    // try again", so a session-ending refusal there says "unavailable".
    std::uint8_t refusalCode() const { return step_ == Step::awaitPS3 ? kWireUnavailable : kWireAuthentication; }
    std::shared_ptr<FXPairingIdentity> copyIdentity(Error& error);
    Result<Bytes> sealIdentity(const FXPairingIdentity& identity, ByteView key, ByteView signPrefix);
    Result<std::shared_ptr<FXPairedPeer>> peerFromProof(const PeerProof& proof);
    void prompt(std::uint32_t flags, std::int32_t throttle);

    // Host pair-setup.
    void hostSendPS1(std::uint32_t flags);
    void hostOnPS2(const PairingMessage& m);
    void hostBackOff(std::uint32_t seconds);
    void hostGiveUp(Error error);
    void hostSendPS3();
    void hostOnPS4(const PairingMessage& m);
    void hostOnPS6(const PairingMessage& m);
    // Device pair-setup.
    void deviceOnPS1(const PairingMessage& m);
    void deviceOnPS3(const PairingMessage& m);
    void deviceOnPS5(const PairingMessage& m);
    // Pair-verify.
    void hostOnPV2(const PairingMessage& m);
    void hostOnPV4(const PairingMessage& m);
    void deviceOnPV1(const PairingMessage& m);
    void deviceOnPV3(const PairingMessage& m);
    bool agreeOnSecret(const Bytes* peerEphemeral);
    // Opens the peer's pair-verify proof and checks it against its stored record; on failure
    // the session has ended with the matching refusal.
    std::shared_ptr<FXPairedPeer> verifyPeer(const Bytes* sealed, std::string_view keyInfo);
    std::optional<Bytes> sealOwnVerifyProof(std::string_view keyInfo);
    // Opens and checks the peer's pair-setup proof and saves its record; on failure the session
    // has ended with the matching refusal.
    std::shared_ptr<FXPairedPeer> acceptSetupProof(const Bytes* sealed, std::string_view keyInfo, std::string_view signInfo);
    void sendBackOff(std::uint8_t state, std::uint32_t seconds);

    FXPairingSession& s_;
    Step step_ = Step::idle;
    Method method_ = Method::shownPIN;
    // Set on the host at activation and on the device by the first PS1 it accepts. A later PS1 in
    // the same session must then name the same method.
    bool methodKnown_ = false;

    // Pair-setup.
    std::optional<std::string> pin_;
    // Set when this session hands a PIN to showPINHandler_, so that hidePINHandler_ is called just
    // for a PIN it has shown.
    bool pinShown_ = false;
    // Nothing resets this after a refusal, so a back-off prompt that comes later can still say
    // that the last PIN was wrong.
    bool lastPINWrong_ = false;
    // True while salt_ and B_ come from a PS2 that still counts. It decides whether tryPIN() goes
    // on with PS3 or has to start with PS1, and which state number a refusal sent from awaitPIN
    // carries.
    bool haveServerParams_ = false;
    unsigned wrongAttempts_ = 0;
    // These are replaced with each PIN round. The device needs v_, b_ and B_ from its PS2 to judge
    // PS3, and stores K_ only after the host's proof was right; K_ then keys PS5 and PS6 and
    // becomes the stream secret.
    Bytes salt_, a_, A_, b_, v_, B_, K_, M1_;
    // Pair-verify.
    std::optional<X25519PrivateKey> ownEphemeralKey_;
    Bytes ownEphemeral_, peerEphemeral_, Z_;
    // The record found while handling PV2, held until PV4 shows that the device has accepted this
    // side as well.
    std::shared_ptr<FXPairedPeer> verifiedPeer_;
};

// ---- common -------------------------------------------------------------------------------

void FXPairingSession::Engine::wipe() {
    // Runs at the end of the session, on invalidation and again in the destructor, so it has to
    // work on members that are already empty. A new member that holds key material belongs in this
    // list.
    for (Bytes* b : {&salt_, &a_, &A_, &b_, &v_, &B_, &K_, &M1_, &ownEphemeral_, &peerEphemeral_, &Z_}) {
        secureWipe(*b);
    }
    ownEphemeralKey_.reset();
    if (pin_) {
        std::fill(pin_->begin(), pin_->end(), '\0');
        pin_.reset();
    }
}

// Drops the message without an error when the session is invalidated or has no send handler;
// callers go on to their next step either way.
void FXPairingSession::Engine::send(std::uint32_t flags, const PairingMessage& m) {
    if (!live() || !s_.sendDataHandler_) return;
    s_.sendDataHandler_(flags, m.encode());
}

void FXPairingSession::Engine::tell(std::uint8_t state, std::uint8_t wireError) {
    PairingMessage m;
    m.setByte(PairingItem::state, state).setByte(PairingItem::error, wireError);
    send(0, m);
}

// Gives the state number of the message this side would send next. The peer is waiting for that
// number, so a refusal carrying it passes the check in the peer's received(). A device in awaitPS3
// has sent PS2 and would send PS4 next, so it refuses with 4.
std::uint8_t FXPairingSession::Engine::nextOwnState() const {
    switch (step_) {
    case Step::awaitPS1: return 2;
    case Step::awaitPS2: return 3;
    // With the PS2 values at hand the device is waiting for PS3; without them it is back to
    // waiting for a PS1.
    case Step::awaitPIN: return haveServerParams_ ? 3 : 1;
    case Step::awaitPS3: return 4;
    case Step::awaitPS4: return 5;
    case Step::awaitPS5: return 6;
    case Step::awaitPV1: return 2;
    case Step::awaitPV2: return 3;
    case Step::awaitPV3: return 4;
    default: return 0;  // the peer has finished; it expects nothing more
    }
}

// The refusal has to go first: fail() sets step_ to done, after which nextOwnState() gives 0 and
// the peer would be left waiting.
void FXPairingSession::Engine::failAndTell(Error error, std::uint8_t wireError) {
    if (std::uint8_t state = nextOwnState()) tell(state, wireError);
    fail(std::move(error));
}

// Ends the session with an error. The step is set and the secrets are wiped before handlers run,
// so whatever a handler does, it finds a finished session. live() is asked a second time because
// hidePINHandler_ may have invalidated the session.
void FXPairingSession::Engine::fail(Error error) {
    if (step_ == Step::done) return;
    step_ = Step::done;
    wipe();
    logger().info("%{public}s failed: %{public}s", s_.description(), error.description());
    if (pinShown_ && live() && s_.hidePINHandler_) s_.hidePINHandler_();
    pinShown_ = false;
    if (live() && s_.completionHandler_) s_.completionHandler_(std::move(error));
}

void FXPairingSession::Engine::succeed(std::shared_ptr<FXPairedPeer> peer, const Bytes& secret) {
    if (step_ == Step::done) return;
    step_ = Step::done;
    {
        // The result is stored before the completion handler runs, since that handler may call
        // pairedPeer() or openStreamWithName() right away. Both take this lock, and std::mutex is
        // not recursive, so the lock must be released before the handler is called.
        std::lock_guard<std::mutex> g(s_.resultLock_);
        s_.pairedPeer_ = std::move(peer);
        s_.streamSecret_ = secret;
        s_.succeeded_ = true;
    }
    wipe();
    logger().info("%{public}s succeeded", s_.description());
    if (pinShown_ && live() && s_.hidePINHandler_) s_.hidePINHandler_();
    pinShown_ = false;
    if (live() && s_.completionHandler_) s_.completionHandler_(std::nullopt);
}

std::shared_ptr<FXPairingIdentity> FXPairingSession::Engine::copyIdentity(Error& error) {
    Error reported;
    std::shared_ptr<FXPairingIdentity> identity;
    if (live() && s_.copyIdentityHandler_) identity = s_.copyIdentityHandler_(0, &reported);
    // The handler's identity is checked here once so that later code can rely on it:
    // sealIdentity() and sealOwnVerifyProof() dereference uuidBytes() of the identifier without a
    // test of their own.
    if (!identity || identity->publicKey.size() != 32 || identity->secretKey.size() != 32 || !uuidBytes(identity->identifier)) {
        error = pairingError(PairingErrorCode::storageFailure, "No usable own pairing identity");
        // An empty domain means the handler reported no error, so there is none to attach.
        if (!reported.domain().empty()) error.setUnderlying(std::make_shared<Error>(reported));
        return nullptr;
    }
    return identity;
}

void FXPairingSession::Engine::prompt(std::uint32_t flags, std::int32_t throttle) {
    // Set before the handler check, because failAndTell() takes the state number from the step.
    // After a wrong PIN, awaitPS4 would give 5, while the device is back at PS1 and expects 1.
    step_ = Step::awaitPIN;
    if (!s_.promptForPINHandler_) {
        failAndTell(pairingError(PairingErrorCode::unavailable, "No way to ask for a PIN"), kWireUnavailable);
        return;
    }
    if (live()) s_.promptForPINHandler_(flags, throttle);
}

// Builds the sealed content of PS5 or PS6: identifier, long-term key, signature, info and, if
// there are any, the resolving key and access rights. signPrefix is derived from K_ and is part of
// the signed bytes, so the signature holds for this exchange and this role alone. The size limits
// are checked before sealing, so an oversized dictionary ends in an error here and not at the
// peer.
Result<Bytes> FXPairingSession::Engine::sealIdentity(const FXPairingIdentity& identity, ByteView key, ByteView signPrefix) {
    Bytes id = *uuidBytes(identity.identifier);
    auto signature = identity.sign(concat({signPrefix, id, identity.publicKey}));
    if (!signature) return pairingError(PairingErrorCode::storageFailure, "Own key cannot sign");
    PairingDictionary info = PairingDictionary::object();
    info["name"] = identity.name;
    info["model"] = identity.model;
    if (s_.selfInfo_ && s_.selfInfo_->is_object()) {
        for (auto it = s_.selfInfo_->begin(); it != s_.selfInfo_->end(); ++it) {
            // The identity's own name and model win over entries of the same name in selfInfo_.
            if (it.key() != "name" && it.key() != "model") info[it.key()] = it.value();
        }
    }
    auto infoBytes = encodePairingDictionary(info);
    if (!infoBytes) return infoBytes.error();
    if (infoBytes.value().size() > PairingMessage::kMaximumInfo) {
        return pairingError(PairingErrorCode::unavailable, "Own pairing info too large");
    }
    PairingMessage inner;
    inner.set(PairingItem::identifier, id)
        .set(PairingItem::longTermPublicKey, identity.publicKey)
        .set(PairingItem::signature, std::move(*signature))
        .set(PairingItem::info, std::move(infoBytes.value()));
    if (identity.altIRK && identity.altIRK->size() == 16) inner.set(PairingItem::irk, *identity.altIRK);
    // Only the host grants access rights to the device.
    if (isHost() && s_.acl_) {
        auto acl = encodePairingDictionary(*s_.acl_);
        if (!acl) return acl.error();
        if (acl.value().size() > PairingMessage::kMaximumAcl) return pairingError(PairingErrorCode::unavailable, "ACL too large");
        inner.set(PairingItem::acl, std::move(acl.value()));
    }
    Bytes plain = inner.encode();
    // Sealing adds the tag to the length, so the limit is checked against plain text plus tag.
    if (plain.size() + ChaCha20Poly1305::kTagLength > PairingMessage::kMaximumEncryptedData) {
        secureWipe(plain);
        return pairingError(PairingErrorCode::unavailable, "Own pairing data too large");
    }
    Bytes sealed = sealOnce(key, plain);
    secureWipe(plain);
    return sealed;
}

// Makes the record to be saved from an opened proof. It dereferences longTermKey, so the proof
// must have been parsed with withKey set. Access rights come from this side's own acl_ on the host
// and from the proof on the device; rights sent by a device are not taken over.
Result<std::shared_ptr<FXPairedPeer>> FXPairingSession::Engine::peerFromProof(const PeerProof& proof) {
    auto peer = std::make_shared<FXPairedPeer>(uuidText(proof.identifier));
    peer->publicKey = *proof.longTermKey;
    peer->altIRK = proof.irk;
    PairingDictionary info = PairingDictionary::object();
    if (proof.info) {
        auto decoded = decodePairingDictionary(*proof.info);
        if (!decoded) return decoded.error();
        for (auto it = decoded.value().begin(); it != decoded.value().end(); ++it) {
            if (it.key() == "name" && it.value().is_string()) {
                peer->name = it.value().get<std::string>();
            } else if (it.key() == "model" && it.value().is_string()) {
                peer->model = it.value().get<std::string>();
            } else if (it.key() != "name" && it.key() != "model") {
                // A name or model that is not text matches none of the branches and is dropped, so
                // neither ends up in the info dictionary.
                info[it.key()] = it.value();
            }
        }
    }
    // What this side already knew of the peer fills in what the peer did not say itself.
    if (s_.peerInfo_ && s_.peerInfo_->is_object()) {
        for (auto it = s_.peerInfo_->begin(); it != s_.peerInfo_->end(); ++it) {
            // What the peer said itself wins. If it sent {"color": 1} and peerInfo_ holds
            // {"color": 2, "room": 3}, the record gets color 1 and room 3.
            if (!info.contains(it.key())) info[it.key()] = it.value();
        }
    }
    peer->setInfo(std::move(info));
    if (isHost()) {
        if (s_.acl_) peer->setAcl(*s_.acl_);
    } else if (proof.acl) {
        auto acl = decodePairingDictionary(*proof.acl);
        if (!acl) return acl.error();
        peer->setAcl(std::move(acl.value()));
    }
    return peer;
}

void FXPairingSession::Engine::activate() {
    if (step_ != Step::idle) {
        logger().error("%{public}s activated twice; ignoring", s_.description());
        return;
    }
    switch (s_.sessionType_) {
    case kFXPairingSessionTypeHostPairSetup:
        // With a fixed PIN, pin_ is filled before PS1 goes out, so hostOnPS2() continues without a
        // prompt. The method follows from the settings: fixed PIN and ACL give promptlessUpgrade,
        // a fixed PIN alone gives fixedPIN, neither leaves shownPIN.
        if (s_.fixedPIN_) {
            pin_ = *s_.fixedPIN_;
            method_ = s_.acl_ ? Method::promptlessUpgrade : Method::fixedPIN;
        }
        methodKnown_ = true;
        // The new-session flag goes with the first message only; when tryPIN() sends PS1 again it
        // passes 0, since the session is still the same one.
        hostSendPS1(kFXPairingSendFlagNewSession);
        break;
    case kFXPairingSessionTypeDevicePairSetup: step_ = Step::awaitPS1; break;
    case kFXPairingSessionTypeHostPairVerify: {
        ownEphemeralKey_ = X25519PrivateKey::generate();
        ownEphemeral_ = ownEphemeralKey_->publicKey();
        step_ = Step::awaitPV2;
        PairingMessage m;
        m.setByte(PairingItem::state, 1).set(PairingItem::publicKey, ownEphemeral_);
        send(kFXPairingSendFlagNewSession, m);
        break;
    }
    case kFXPairingSessionTypeDevicePairVerify: step_ = Step::awaitPV1; break;
    default: fail(pairingError(PairingErrorCode::unavailable, "Unknown pairing session type"));
    }
}

// Takes one message through three gates before a step handler sees it: it must decode, carry the
// expected state number and, outside a few steps, have no error item. Failing any of these ends
// the session and not just the message, so a handler can assume the message belongs to its step.
void FXPairingSession::Engine::received(ByteView data) {
    if (step_ == Step::done || step_ == Step::idle) {
        logger().info("%{public}s: ignoring pairing data outside a running session", s_.description());
        return;
    }
    auto decoded = PairingMessage::decode(data);
    if (!decoded) {
        failAndTell(decoded.error(), refusalCode());
        return;
    }
    const PairingMessage& m = decoded.value();
    auto state = m.byte(PairingItem::state);
    static constexpr std::uint8_t kNone = 0xFF;
    // Indexed by Step. For example awaitPS5 has the value 6 and kExpected[6] is 5, and awaitPV2
    // has the value 9 and kExpected[9] is 2. idle, awaitPIN and done expect no message.
    static constexpr std::uint8_t kExpected[] = {kNone, 1, 2, kNone, 3, 4, 5, 6, 1, 2, 3, 4, kNone};
    const std::uint8_t expected = kExpected[static_cast<int>(step_)];
    if (!state || *state != expected) {
        // A peer that gave up tells us with an error item in whatever step it was.
        if (auto e = m.byte(PairingItem::error)) {
            failAndTell(errorFromWire(*e), refusalCode());
        } else {
            failAndTell(pairingError(PairingErrorCode::invalidMessage, "Pairing message out of step"), refusalCode());
        }
        return;
    }
    // A peer that ends the session says so with an error item; only the host's PIN steps and the
    // end of pair-verify read more into it. The item may have been forged in transit, so the peer
    // is told too: it may still be waiting (it ignores this when it has ended).
    if (auto e = m.byte(PairingItem::error); e && step_ != Step::awaitPS2 && step_ != Step::awaitPS4 && step_ != Step::awaitPV4) {
        failAndTell(errorFromWire(*e), refusalCode());
        return;
    }
    switch (step_) {
    case Step::awaitPS1: deviceOnPS1(m); break;
    case Step::awaitPS2: hostOnPS2(m); break;
    case Step::awaitPS3: deviceOnPS3(m); break;
    case Step::awaitPS4: hostOnPS4(m); break;
    case Step::awaitPS5: deviceOnPS5(m); break;
    case Step::awaitPS6: hostOnPS6(m); break;
    case Step::awaitPV1: deviceOnPV1(m); break;
    case Step::awaitPV2: hostOnPV2(m); break;
    case Step::awaitPV3: deviceOnPV3(m); break;
    case Step::awaitPV4: hostOnPV4(m); break;
    default: break;
    }
}

// There are two ways on from here. If the prompt followed a PS2, its salt and key are still good
// and PS3 can go out at once. After a wrong PIN or a back-off the device is waiting for PS1, so a
// new round starts and hostOnPS2() then picks up the stored PIN.
void FXPairingSession::Engine::tryPIN(std::string pin) {
    if (step_ != Step::awaitPIN) {
        logger().info("%{public}s: PIN offered while none is asked for; ignoring", s_.description());
        return;
    }
    pin_ = std::move(pin);
    if (haveServerParams_) {
        hostSendPS3();
    } else {
        hostSendPS1(0);
    }
}

// ---- host pair-setup ----------------------------------------------------------------------

void FXPairingSession::Engine::hostSendPS1(std::uint32_t flags) {
    // The device answers a PS1 with a new salt and key, so the ones from an earlier PS2 no longer
    // fit.
    haveServerParams_ = false;
    step_ = Step::awaitPS2;
    PairingMessage m;
    m.setByte(PairingItem::state, 1)
        .setByte(PairingItem::method, static_cast<std::uint8_t>(method_))
        .setByte(PairingItem::version, kProtocolVersion);
    send(flags, m);
}

// Stops when the device has refused but may still accept another round. Setting awaitPIN without
// server values makes nextOwnState() give 1, the number a device in awaitPS1 expects; it then
// reads the error item and ends its session too.
void FXPairingSession::Engine::hostGiveUp(Error error) {
    // The device may be waiting for our next try: tell it we stop (it ignores this when it has
    // already ended).
    step_ = Step::awaitPIN;
    haveServerParams_ = false;
    failAndTell(std::move(error), kWireAuthentication);
}

// Asks the user for a new PIN along with the waiting time. This side does not wait itself: the
// seconds go to the prompt handler as the throttle value, and a PIN given too early just earns
// another back-off from the device. The old PIN is dropped, so PS1 is not sent again until
// tryPIN() is called.
void FXPairingSession::Engine::hostBackOff(std::uint32_t seconds) {
    if (method_ != Method::shownPIN) {
        hostGiveUp(pairingError(PairingErrorCode::backOff, "Peer asks to retry after " + std::to_string(seconds) + " s"));
        return;
    }
    if (pin_) {
        std::fill(pin_->begin(), pin_->end(), '\0');
        pin_.reset();
    }
    haveServerParams_ = false;
    const std::uint32_t flags = kFXPairingPromptFlagThrottleValid | (lastPINWrong_ ? kFXPairingPromptFlagLastPINWrong : 0);
    // The wire value is unsigned and the handler takes a signed one: 3000000000 would turn
    // negative, so it is capped at 2147483647.
    prompt(flags, static_cast<std::int32_t>(std::min<std::uint32_t>(seconds, INT32_MAX)));
}

void FXPairingSession::Engine::hostOnPS2(const PairingMessage& m) {
    if (auto e = m.byte(PairingItem::error)) {
        if (*e == kWireBackOff) {
            // A back-off without a time still leads to a prompt, with a throttle of 0.
            hostBackOff(m.u32(PairingItem::retryAfter).value_or(0));
        } else {
            hostGiveUp(errorFromWire(*e));
        }
        return;
    }
    const Bytes* salt = m.get(PairingItem::salt);
    const Bytes* B = m.get(PairingItem::publicKey);
    if (!salt || !B || B->size() != Srp::pairSetup().length()) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Incomplete PS2"), kWireAuthentication);
        return;
    }
    salt_ = *salt;
    B_ = *B;
    haveServerParams_ = true;
    // The PIN is already here when it is fixed or when tryPIN() started this round; otherwise this
    // is the first round and the user is asked now.
    if (pin_) {
        hostSendPS3();
    } else {
        prompt(lastPINWrong_ ? kFXPairingPromptFlagLastPINWrong : 0, 0);
    }
}

// Works out the SRP session key from the PIN and sends the host's public value with a proof of
// that key. It needs pin_, salt_ and B_ to be set, which both callers see to. a_ is new on each
// call, so each try with a PIN has its own K_.
void FXPairingSession::Engine::hostSendPS3() {
    const Srp& srp = Srp::pairSetup();
    a_ = randomBytes(32);
    A_ = srp.clientPublic(a_);
    Bytes x = srp.privateKey(salt_, kSrpUser, *pin_);
    auto S = srp.clientSecret(B_, x, a_, A_);
    secureWipe(x);
    // If this fails, step_ is still awaitPS2, or awaitPIN with server values present, and both
    // make the refusal carry 3 as the device expects.
    if (!S) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Peer's SRP public key is invalid"), kWireAuthentication);
        return;
    }
    K_ = srp.sessionKey(*S);
    secureWipe(*S);
    M1_ = srp.clientProof(kSrpUser, salt_, A_, B_, K_);
    step_ = Step::awaitPS4;
    PairingMessage m;
    m.setByte(PairingItem::state, 3).set(PairingItem::publicKey, A_).set(PairingItem::proof, M1_);
    send(0, m);
}

void FXPairingSession::Engine::hostOnPS4(const PairingMessage& m) {
    if (auto e = m.byte(PairingItem::error)) {
        if (*e == kWireAuthentication && method_ == Method::shownPIN) {
            // The device has gone back to awaitPS1 with the same PIN still showing. Clearing pin_
            // and haveServerParams_ makes the next tryPIN() start a full round, as a PS3 would now
            // arrive out of step.
            lastPINWrong_ = true;
            secureWipe(K_);
            if (pin_) {
                std::fill(pin_->begin(), pin_->end(), '\0');
                pin_.reset();
            }
            haveServerParams_ = false;
            prompt(kFXPairingPromptFlagLastPINWrong, 0);
        } else if (*e == kWireAuthentication) {
            // A fixed PIN that is wrong once is wrong every time.
            hostGiveUp(pairingError(PairingErrorCode::authenticationFailed, "Fixed PIN refused by peer"));
        } else if (*e == kWireBackOff) {
            hostBackOff(m.u32(PairingItem::retryAfter).value_or(0));
        } else {
            hostGiveUp(errorFromWire(*e));
        }
        return;
    }
    const Bytes* M2 = m.get(PairingItem::proof);
    const Srp& srp = Srp::pairSetup();
    // The device's proof shows that it knows the PIN as well. It is checked before the identity is
    // fetched, so the name, keys and access rights are sent just to a device that has passed.
    if (!M2 || !constantTimeEqual(*M2, srp.serverProof(A_, M1_, K_))) {
        failAndTell(pairingError(PairingErrorCode::authenticationFailed, "Peer's SRP proof is wrong"), kWireAuthentication);
        return;
    }
    Error identityError;
    auto identity = copyIdentity(identityError);
    if (!identity) {
        failAndTell(identityError, kWireUnavailable);
        return;
    }
    // The encryption key and the signing prefix come from K_ under different labels. The device
    // derives the same pair in acceptSetupProof(), so a label changed here has to change there.
    Bytes key = hkdfSha512(K_, "tandrel-ps-v1", "ps5", 32);
    Bytes prefix = hkdfSha512(K_, "tandrel-ps-v1", "sign host", 32);
    auto sealed = sealIdentity(*identity, key, prefix);
    secureWipe(key);
    if (!sealed) {
        failAndTell(sealed.error(), kWireUnavailable);
        return;
    }
    step_ = Step::awaitPS6;
    PairingMessage out;
    out.setByte(PairingItem::state, 5).set(PairingItem::encryptedData, std::move(sealed.value()));
    send(0, out);
}

void FXPairingSession::Engine::hostOnPS6(const PairingMessage& m) {
    auto peer = acceptSetupProof(m.get(PairingItem::encryptedData), "ps6", "sign device");
    if (!peer) return;
    // succeed() wipes K_, so the secret is handed over as a copy that is wiped here afterwards.
    // The same is done wherever succeed() is called.
    Bytes secret = K_;
    succeed(std::move(peer), secret);
    secureWipe(secret);
}

// Checks in a fixed order: the data must open under the key from K_, parse, carry a valid
// signature and be saved. A record is therefore stored only for a peer that holds K_ and the
// private half of the key it sent. The host calls this for PS6 and the device for PS5, each with
// the other side's labels.
std::shared_ptr<FXPairedPeer> FXPairingSession::Engine::acceptSetupProof(const Bytes* sealed, std::string_view keyInfo,
                                                                         std::string_view signInfo) {
    Bytes key = hkdfSha512(K_, "tandrel-ps-v1", keyInfo, 32);
    auto plain = sealed ? openOnce(key, *sealed) : std::nullopt;
    secureWipe(key);
    if (!plain) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Pair-setup data does not open"), kWireAuthentication);
        return nullptr;
    }
    auto proof = parseProof(*plain, true);
    secureWipe(*plain);
    if (!proof) {
        failAndTell(proof.error(), kWireAuthentication);
        return nullptr;
    }
    const PeerProof& p = proof.value();
    Bytes prefix = hkdfSha512(K_, "tandrel-ps-v1", signInfo, 32);
    // The signature is checked with the key from the same message, so by itself it proves no more
    // than possession of the private key. What ties that key to the PIN is K_, which sealed the
    // message and gave the prefix.
    if (!ed25519Verify(*p.longTermKey, concat({prefix, p.identifier, *p.longTermKey}), p.signature)) {
        failAndTell(pairingError(PairingErrorCode::badSignature), kWireAuthentication);
        return nullptr;
    }
    auto peer = peerFromProof(p);
    if (!peer) {
        failAndTell(peer.error(), kWireAuthentication);
        return nullptr;
    }
    Error saveError;
    // Without a save handler pairing cannot succeed: a peer that is not stored would be unknown at
    // the next pair-verify.
    if (!live() || !s_.savePeerHandler_ || !s_.savePeerHandler_(*peer.value(), 0, &saveError)) {
        Error e = pairingError(PairingErrorCode::storageFailure, "Peer record could not be saved");
        if (!saveError.domain().empty()) e.setUnderlying(std::make_shared<Error>(saveError));
        failAndTell(std::move(e), kWireUnavailable);
        return nullptr;
    }
    return std::move(peer.value());
}

// ---- device pair-setup --------------------------------------------------------------------

void FXPairingSession::Engine::sendBackOff(std::uint8_t state, std::uint32_t seconds) {
    Bytes retry;
    appendBE32(retry, seconds);
    PairingMessage out;
    out.setByte(PairingItem::state, state).setByte(PairingItem::error, kWireBackOff).set(PairingItem::retryAfter, std::move(retry));
    send(0, out);
}

// Accepts or refuses a round and answers with the SRP values. It runs again in the same session
// after a wrong PIN or a back-off; pin_ is kept between rounds, so the user goes on reading the
// same PIN while salt_, b_ and B_ are drawn anew.
void FXPairingSession::Engine::deviceOnPS1(const PairingMessage& m) {
    auto method = m.byte(PairingItem::method);
    auto version = m.byte(PairingItem::version);
    // The upper bound has to be checked before the cast to Method below.
    if (!method || *method > 2 || (methodKnown_ && *method != static_cast<std::uint8_t>(method_))) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Bad pairing method"), kWireUnavailable);
        return;
    }
    if (!version || *version != kProtocolVersion) {
        failAndTell(pairingError(PairingErrorCode::unavailable, "Unsupported pairing protocol version"), kWireUnavailable);
        return;
    }
    method_ = static_cast<Method>(*method);
    methodKnown_ = true;
    // Without a limiter of its own the session takes the shared one, so that a new session does
    // not bring fresh attempts. It is stored in limiter_, and deviceOnPS3() relies on that.
    auto& limiter = s_.limiter_ ? s_.limiter_ : (s_.limiter_ = PairingAttemptLimiter::shared());
    if (auto wait = limiter->backOffRemaining()) {
        // step_ stays awaitPS1, so the host can send PS1 again in this session once the time has
        // passed.
        sendBackOff(2, *wait);
        return;
    }
    if (!pin_) {
        // A fixed PIN is used whatever method the host named, and then no PIN is shown.
        if (s_.fixedPIN_) {
            pin_ = *s_.fixedPIN_;
        } else if (method_ == Method::shownPIN) {
            pin_ = randomPIN();
            if (s_.flags_ & kFXPairingSessionFlagPlatformShowsPIN) {
                logger().info("%{public}s: PIN display left to the platform", s_.description());
            } else if (live() && s_.showPINHandler_) {
                pinShown_ = true;
                s_.showPINHandler_(0, *pin_);
                // The handler may have invalidated the session; nothing more must be computed or
                // sent then.
                if (!live()) return;
            }
        } else {
            failAndTell(pairingError(PairingErrorCode::unavailable, "No fixed PIN configured"), kWireUnavailable);
            return;
        }
    }
    const Srp& srp = Srp::pairSetup();
    salt_ = randomBytes(16);
    b_ = randomBytes(32);
    Bytes x = srp.privateKey(salt_, kSrpUser, *pin_);
    // From here on the device works with the verifier, not with the PIN itself; a new salt makes
    // the verifier different in each round.
    v_ = srp.verifier(x);
    secureWipe(x);
    B_ = srp.serverPublic(b_, v_);
    step_ = Step::awaitPS3;
    PairingMessage out;
    out.setByte(PairingItem::state, 2).set(PairingItem::salt, salt_).set(PairingItem::publicKey, B_);
    send(0, out);
}

// Judges the host's PIN by its proof. There are three ways out: a back-off and a wrong PIN with
// tries left return to awaitPS1, a bad message or one wrong PIN too many ends the session, and a
// right proof leads to awaitPS5.
void FXPairingSession::Engine::deviceOnPS3(const PairingMessage& m) {
    const Srp& srp = Srp::pairSetup();
    const Bytes* A = m.get(PairingItem::publicKey);
    const Bytes* M1 = m.get(PairingItem::proof);
    if (!A || !M1 || A->size() != srp.length()) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Incomplete PS3"), kWireUnavailable);
        return;
    }
    if (auto wait = s_.limiter_->backOffRemaining()) {
        // Another session's wrong PINs started a back-off since our PS2; this try does not count.
        step_ = Step::awaitPS1;
        sendBackOff(4, *wait);
        return;
    }
    auto S = srp.serverSecret(*A, v_, b_, B_);
    if (!S) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Peer's SRP public key is invalid"), kWireUnavailable);
        return;
    }
    Bytes K = srp.sessionKey(*S);
    secureWipe(*S);
    if (!constantTimeEqual(*M1, srp.clientProof(kSrpUser, salt_, *A, B_, K))) {
        secureWipe(K);
        ++wrongAttempts_;
        // Counted twice on purpose: the limiter's count outlives the session and leads to
        // back-offs, while wrongAttempts_ ends this session.
        s_.limiter_->recordWrongAttempt();
        logger().info("%{public}s: wrong PIN (%u in this session)", s_.description(), wrongAttempts_);
        // With a limit of 3, the first and second wrong PIN lead back to awaitPS1 and the third
        // ends the session.
        if (wrongAttempts_ >= s_.limiter_->limits().maximumAttemptsPerSession) {
            tell(4, kWireTooManyAttempts);
            fail(pairingError(PairingErrorCode::tooManyAttempts));
        } else {
            // The host starts its next try with PS1, and the values of this round are not used for
            // a second guess.
            step_ = Step::awaitPS1;
            tell(4, kWireAuthentication);
        }
        return;
    }
    s_.limiter_->recordSuccess();
    K_ = std::move(K);
    A_ = *A;
    step_ = Step::awaitPS5;
    PairingMessage out;
    // The proof is computed from the host's own proof and K_, which lets the host check in
    // hostOnPS4() that the device knew the PIN too.
    out.setByte(PairingItem::state, 4).set(PairingItem::proof, srp.serverProof(*A, *M1, K_));
    send(0, out);
}

void FXPairingSession::Engine::deviceOnPS5(const PairingMessage& m) {
    Error identityError;
    // Fetched before the host's proof is accepted, because accepting it saves the host's record. A
    // device without a usable identity so refuses before anything is stored.
    auto identity = copyIdentity(identityError);
    if (!identity) {
        failAndTell(identityError, kWireUnavailable);
        return;
    }
    auto peer = acceptSetupProof(m.get(PairingItem::encryptedData), "ps5", "sign host");
    if (!peer) return;
    Bytes ps6Key = hkdfSha512(K_, "tandrel-ps-v1", "ps6", 32);
    Bytes devicePrefix = hkdfSha512(K_, "tandrel-ps-v1", "sign device", 32);
    auto out = sealIdentity(*identity, ps6Key, devicePrefix);
    secureWipe(ps6Key);
    if (!out) {
        failAndTell(out.error(), kWireUnavailable);
        return;
    }
    PairingMessage ps6;
    ps6.setByte(PairingItem::state, 6).set(PairingItem::encryptedData, std::move(out.value()));
    // The last message leaves before the completion, which opens the stream at once.
    send(0, ps6);
    Bytes secret = K_;
    succeed(std::move(peer), secret);
    secureWipe(secret);
}

// ---- pair-verify --------------------------------------------------------------------------

std::shared_ptr<FXPairedPeer> FXPairingSession::Engine::verifyPeer(const Bytes* sealed, std::string_view keyInfo) {
    Bytes key = hkdfSha512(Z_, "tandrel-pv-v1", keyInfo, 32);
    auto plain = sealed ? openOnce(key, *sealed) : std::nullopt;
    secureWipe(key);
    if (!plain) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Pair-verify data does not open"), kWireAuthentication);
        return nullptr;
    }
    auto proof = parseProof(*plain, false);
    if (!proof) {
        failAndTell(proof.error(), kWireAuthentication);
        return nullptr;
    }
    const PeerProof& p = proof.value();
    Error findError;
    std::shared_ptr<FXPairedPeer> stored;
    if (live() && s_.findPeerHandler_) stored = s_.findPeerHandler_(FXPairedPeer(uuidText(p.identifier)), 0, &findError);
    if (!stored) {
        Error e = pairingError(PairingErrorCode::unknownPeer);
        if (!findError.domain().empty()) e.setUnderlying(std::make_shared<Error>(findError));
        // Has its own wire code, so the other side can tell that its pairing is gone here from a
        // proof that failed.
        failAndTell(std::move(e), kWireUnknownPeer);
        return nullptr;
    }
    // The order is the sender's key, its identifier, then the receiver's key, the mirror of what
    // sealOwnVerifyProof() signs. Both ephemeral keys are new in each session, so a signature
    // recorded earlier does not fit.
    if (!ed25519Verify(stored->publicKey, concat({peerEphemeral_, p.identifier, ownEphemeral_}), p.signature)) {
        failAndTell(pairingError(PairingErrorCode::badSignature), kWireAuthentication);
        return nullptr;
    }
    return stored;
}

// Seals identifier and signature without the long-term key, which the peer has from pair-setup.
// Both ephemeral keys must be set by now. On failure the session has already ended, so callers
// just return.
std::optional<Bytes> FXPairingSession::Engine::sealOwnVerifyProof(std::string_view keyInfo) {
    Error identityError;
    auto identity = copyIdentity(identityError);
    if (!identity) {
        failAndTell(identityError, kWireUnavailable);
        return std::nullopt;
    }
    Bytes id = *uuidBytes(identity->identifier);
    auto signature = identity->sign(concat({ownEphemeral_, id, peerEphemeral_}));
    PairingMessage inner;
    inner.set(PairingItem::identifier, id).set(PairingItem::signature, std::move(*signature));
    Bytes key = hkdfSha512(Z_, "tandrel-pv-v1", keyInfo, 32);
    Bytes sealed = sealOnce(key, inner.encode());
    secureWipe(key);
    return sealed;
}

bool FXPairingSession::Engine::agreeOnSecret(const Bytes* peerEphemeral) {
    // A missing key, one that is not 32 bytes long and one the library finds no secret for are
    // treated alike. Z_ and peerEphemeral_ are set only on success.
    auto Z = ownEphemeralKey_ && peerEphemeral && peerEphemeral->size() == 32 ? ownEphemeralKey_->sharedSecret(*peerEphemeral) : std::nullopt;
    if (!Z) {
        failAndTell(pairingError(PairingErrorCode::invalidMessage, "Peer's ephemeral key is missing or invalid"),
                    kWireAuthentication);
        return false;
    }
    Z_ = std::move(*Z);
    peerEphemeral_ = *peerEphemeral;
    return true;
}

// The device is checked before the host's own proof is made, so an unknown device does not learn
// who the host is. Until the reply is ready step_ stays awaitPV2, which makes a refusal on the way
// carry 3, the number the device waits for.
void FXPairingSession::Engine::hostOnPV2(const PairingMessage& m) {
    if (!agreeOnSecret(m.get(PairingItem::publicKey))) return;
    auto stored = verifyPeer(m.get(PairingItem::encryptedData), "pv2");
    if (!stored) return;
    auto sealed = sealOwnVerifyProof("pv3");
    if (!sealed) return;
    verifiedPeer_ = std::move(stored);
    step_ = Step::awaitPV4;
    PairingMessage out;
    out.setByte(PairingItem::state, 3).set(PairingItem::encryptedData, std::move(*sealed));
    send(0, out);
}

void FXPairingSession::Engine::hostOnPV4(const PairingMessage& m) {
    if (auto e = m.byte(PairingItem::error)) {
        // The peer proved its identity in PV2 and then refused ours.
        fail(pairingError(PairingErrorCode::peerRefused, "Peer refused pair-verify with error " + std::to_string(*e)));
        return;
    }
    Bytes secret = Z_;
    succeed(verifiedPeer_, secret);
    secureWipe(secret);
}

// The device proves itself first, before it knows who is asking; the host's identity is checked in
// deviceOnPV3(). Its identifier is sealed under a key from Z_, so it is not readable from the
// messages alone.
void FXPairingSession::Engine::deviceOnPV1(const PairingMessage& m) {
    ownEphemeralKey_ = X25519PrivateKey::generate();
    ownEphemeral_ = ownEphemeralKey_->publicKey();
    if (!agreeOnSecret(m.get(PairingItem::publicKey))) return;
    auto sealed = sealOwnVerifyProof("pv2");
    if (!sealed) return;
    step_ = Step::awaitPV3;
    PairingMessage out;
    out.setByte(PairingItem::state, 2).set(PairingItem::publicKey, ownEphemeral_).set(PairingItem::encryptedData, std::move(*sealed));
    send(0, out);
}

void FXPairingSession::Engine::deviceOnPV3(const PairingMessage& m) {
    auto stored = verifyPeer(m.get(PairingItem::encryptedData), "pv3");
    if (!stored) return;
    PairingMessage out;
    out.setByte(PairingItem::state, 4);
    // Sent before succeed(), whose completion handler may open a stream and send at once: the host
    // should have PV4 before stream data reaches it.
    send(0, out);
    Bytes secret = Z_;
    succeed(std::move(stored), secret);
    secureWipe(secret);
}

// ---- session ------------------------------------------------------------------------------

std::shared_ptr<FXPairingSession> FXPairingSession::create(QueuePtr dispatchQueue, std::uint32_t sessionType) {
    // The blocks posted below use shared_from_this(), which works only for a session owned by a
    // shared_ptr.
    return std::shared_ptr<FXPairingSession>(new FXPairingSession(std::move(dispatchQueue), sessionType));
}

FXPairingSession::FXPairingSession(QueuePtr dispatchQueue, std::uint32_t sessionType)
    : queue_(std::move(dispatchQueue)), sessionType_(sessionType), engine_(std::make_unique<Engine>(*this)) {}

// Wipes the stream secret; the engine wipes its own members when engine_ is destroyed after this
// body. The destructor is defined here because unique_ptr needs the complete Engine type.
FXPairingSession::~FXPairingSession() { secureWipe(streamSecret_); }

// These setters write the fields directly, with neither the queue nor a lock, while the engine
// reads them on the queue. Call them before activate().
void FXPairingSession::setFixedPIN(std::string pin) { fixedPIN_ = std::move(pin); }
void FXPairingSession::setAdditionalSelfInfo(PairingDictionary info) { selfInfo_ = std::move(info); }
void FXPairingSession::setAdditionalPeerInfo(PairingDictionary info) { peerInfo_ = std::move(info); }
void FXPairingSession::setAcl(PairingDictionary acl) { acl_ = std::move(acl); }
void FXPairingSession::setAttemptLimiter(std::shared_ptr<PairingAttemptLimiter> limiter) { limiter_ = std::move(limiter); }

void FXPairingSession::activate() {
    // The block holds a reference, so the session lives until it has run. The flag is tested
    // inside the block, as the session may be invalidated while the block waits in the queue.
    queue_->async([self = shared_from_this()] {
        if (!self->invalidated_) self->engine_->activate();
    });
}

void FXPairingSession::receivedData(ByteView data) {
    // The bytes are copied because the caller's buffer may be gone by the time the block runs.
    queue_->async([self = shared_from_this(), bytes = Bytes(data.begin(), data.end())] {
        if (!self->invalidated_) self->engine_->received(bytes);
    });
}

void FXPairingSession::tryPIN(std::string pin) {
    queue_->async([self = shared_from_this(), pin = std::move(pin)]() mutable {
        if (!self->invalidated_) self->engine_->tryPIN(std::move(pin));
    });
}

void FXPairingSession::invalidate() {
    // exchange() lets the first caller through and turns later calls into no-ops.
    if (invalidated_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> g(resultLock_);
        secureWipe(streamSecret_);
    }
    // The engine's secrets are wiped on the queue, as a step may be using them at this moment.
    // This block does not test invalidated_, unlike the others, or it would never wipe anything.
    queue_->async([self = shared_from_this()] { self->engine_->wipe(); });
}

std::shared_ptr<FXPairedPeer> FXPairingSession::pairedPeer() const {
    std::lock_guard<std::mutex> g(resultLock_);
    return pairedPeer_;
}

// Can be called from any thread once the session has succeeded; the lock covers the secret and the
// list of names together, so two calls with one name cannot both pass.
Result<std::shared_ptr<FXPairingStream>> FXPairingSession::openStreamWithName(std::string_view name) {
    std::lock_guard<std::mutex> g(resultLock_);
    if (!succeeded_ || invalidated_ || streamSecret_.empty()) {
        return pairingError(PairingErrorCode::streamFailure, "No completed pairing to open a stream from");
    }
    if (name.empty()) return pairingError(PairingErrorCode::streamFailure, "A stream needs a name");
    // Two streams of one name would seal with the same keys and nonces.
    for (const auto& opened : openedStreams_) {
        if (opened == name) return pairingError(PairingErrorCode::streamFailure, "Stream already opened");
    }
    // The name stays in the list for the life of the session. closeStream() does not take it out,
    // so a closed stream cannot be opened again under its old name.
    openedStreams_.emplace_back(name);
    // Tells the stream which of the two ends it is, as both ends hold the same secret and name.
    const bool host = sessionType_ == kFXPairingSessionTypeHostPairSetup || sessionType_ == kFXPairingSessionTypeHostPairVerify;
    return std::make_shared<FXPairingStream>(std::string(name), streamSecret_, host);
}

void FXPairingSession::closeStream(const std::shared_ptr<FXPairingStream>& stream) {
    if (stream) stream->close();
}

std::string FXPairingSession::description() const {
    static const char* kNames[] = {"?", "host pair-setup", "device pair-setup", "host pair-verify", "device pair-verify"};
    // kNames is indexed by the session type's value, so its order has to follow those constants; a
    // value above 4 gives "?".
    return std::string("FXPairingSession(") + (sessionType_ <= 4 ? kNames[sessionType_] : kNames[0]) + ")";
}

}  // namespace tandrel
