#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.hpp"
#include "platform/Error.hpp"
#include "platform/Result.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pairing/FXPairedPeer.hpp"
#include "platform/pairing/FXPairingIdentity.hpp"
#include "platform/pairing/FXPairingStream.hpp"

namespace tandrel {

class PairingAttemptLimiter;

// Session types.
enum : std::uint32_t {
    kFXPairingSessionTypeHostPairSetup = 1,
    kFXPairingSessionTypeDevicePairSetup = 2,
    kFXPairingSessionTypeHostPairVerify = 3,
    kFXPairingSessionTypeDevicePairVerify = 4,
};

// Session flags.
enum : std::uint32_t {
    kFXPairingSessionFlagDefault = 0x8,
    kFXPairingSessionFlagPlatformShowsPIN = 0x80,
};

// Send-data flags: the message opens a new session on the peer.
inline constexpr std::uint32_t kFXPairingSendFlagNewSession = 0x1;

// Prompt-for-PIN flags.
inline constexpr std::uint32_t kFXPairingPromptFlagLastPINWrong = 0x10000;
inline constexpr std::uint32_t kFXPairingPromptFlagThrottleValid = 0x20000;

// One pair-setup or pair-verify attempt with a peer. Configure it, set the handlers, call
// activate(), feed it every message of the peer with receivedData(); it hands out its own
// messages through the send-data handler and ends with exactly one call of the completion
// handler. Every handler runs on the dispatch queue; none runs after invalidate().
class FXPairingSession : public std::enable_shared_from_this<FXPairingSession> {
public:
    using CompletionHandler = std::function<void(std::optional<Error> error)>;
    using SendDataHandler = std::function<void(std::uint32_t flags, const Bytes& data)>;
    using PromptForPINHandler = std::function<void(std::uint32_t flags, std::int32_t throttleSeconds)>;
    using ShowPINHandler = std::function<void(std::uint32_t flags, const std::string& pin)>;
    using HidePINHandler = std::function<void()>;
    // The stored record matching peer (by identifier), or null; on failure may write error.
    using FindPeerHandler =
        std::function<std::shared_ptr<FXPairedPeer>(const FXPairedPeer& peer, std::uint64_t options, Error* error)>;
    using SavePeerHandler = std::function<bool(const FXPairedPeer& peer, std::uint64_t options, Error* error)>;
    using CopyIdentityHandler = std::function<std::shared_ptr<FXPairingIdentity>(std::uint64_t options, Error* error)>;

    static std::shared_ptr<FXPairingSession> create(QueuePtr dispatchQueue, std::uint32_t sessionType);
    ~FXPairingSession();

    const QueuePtr& dispatchQueue() const { return queue_; }
    std::uint32_t sessionType() const { return sessionType_; }
    std::uint32_t flags() const { return flags_; }
    void setFlags(std::uint32_t flags) { flags_ = flags; }

    // Configuration; takes effect at activate().
    void setFixedPIN(std::string pin);
    const std::optional<std::string>& fixedPIN() const { return fixedPIN_; }
    void setAdditionalSelfInfo(PairingDictionary info);
    void setAdditionalPeerInfo(PairingDictionary info);
    void setAcl(PairingDictionary acl);
    const std::optional<PairingDictionary>& additionalSelfInfo() const { return selfInfo_; }
    const std::optional<PairingDictionary>& additionalPeerInfo() const { return peerInfo_; }
    const std::optional<PairingDictionary>& acl() const { return acl_; }
    // Device side: wrong-PIN accounting (the process-wide one unless set).
    void setAttemptLimiter(std::shared_ptr<PairingAttemptLimiter> limiter);

    void setCompletionHandler(CompletionHandler h) { completionHandler_ = std::move(h); }
    void setSendDataHandler(SendDataHandler h) { sendDataHandler_ = std::move(h); }
    void setPromptForPINHandler(PromptForPINHandler h) { promptForPINHandler_ = std::move(h); }
    void setShowPINHandler(ShowPINHandler h) { showPINHandler_ = std::move(h); }
    void setHidePINHandler(HidePINHandler h) { hidePINHandler_ = std::move(h); }
    void setFindPeerHandler(FindPeerHandler h) { findPeerHandler_ = std::move(h); }
    void setSavePeerHandler(SavePeerHandler h) { savePeerHandler_ = std::move(h); }
    void setCopyIdentityHandler(CopyIdentityHandler h) { copyIdentityHandler_ = std::move(h); }

    // These return at once; the work runs on the dispatch queue.
    void activate();
    void receivedData(ByteView data);
    void tryPIN(std::string pin);
    // Ends the session for good, from any thread: no handler is called afterwards.
    void invalidate();

    // After success: the peer's record (as saved in pair-setup, as stored in pair-verify).
    std::shared_ptr<FXPairedPeer> pairedPeer() const;
    // After success: the stream of that name, or an error.
    Result<std::shared_ptr<FXPairingStream>> openStreamWithName(std::string_view name);
    void closeStream(const std::shared_ptr<FXPairingStream>& stream);

    std::string description() const;

    class Engine;  // the protocol state machines

private:
    FXPairingSession(QueuePtr dispatchQueue, std::uint32_t sessionType);

    friend class Engine;

    QueuePtr queue_;
    std::uint32_t sessionType_;
    std::uint32_t flags_ = kFXPairingSessionFlagDefault;
    std::optional<std::string> fixedPIN_;
    std::optional<PairingDictionary> selfInfo_;
    std::optional<PairingDictionary> peerInfo_;
    std::optional<PairingDictionary> acl_;
    std::shared_ptr<PairingAttemptLimiter> limiter_;

    CompletionHandler completionHandler_;
    SendDataHandler sendDataHandler_;
    PromptForPINHandler promptForPINHandler_;
    ShowPINHandler showPINHandler_;
    HidePINHandler hidePINHandler_;
    FindPeerHandler findPeerHandler_;
    SavePeerHandler savePeerHandler_;
    CopyIdentityHandler copyIdentityHandler_;

    std::atomic<bool> invalidated_{false};
    std::unique_ptr<Engine> engine_;  // touched only on the dispatch queue
    mutable std::mutex resultLock_;
    std::shared_ptr<FXPairedPeer> pairedPeer_;
    Bytes streamSecret_;  // set on success; wiped on invalidate and destruction
    bool succeeded_ = false;
    std::vector<std::string> openedStreams_;
};

}  // namespace tandrel
