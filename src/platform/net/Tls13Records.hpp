#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bytes.hpp"
#include "platform/RawBuffer.hpp"

namespace tandrel {

// The record protection of TLS 1.3 over the application traffic secrets of a finished
// handshake: application data is sealed and opened here rather than by the TLS library, whose
// record layer costs several times the cipher itself for the small records a tunnel carries at
// idle. A KeyUpdate from the peer is followed (and answered when it asks), tickets are dropped,
// close_notify ends the stream; anything else after the handshake is an error.
class Tls13Records {
public:
    enum class Suite { aes128GcmSha256, chacha20Poly1305Sha256 };
    static constexpr std::size_t kHeaderLength = 5;
    static constexpr std::size_t kMaxPlaintext = 1 << 14;
    static constexpr std::size_t kMaxBody = kMaxPlaintext + 256;
    // Room open() needs to write a record's content, at most.
    static constexpr std::size_t kOpenRoom = kMaxBody;
    // The room open() needs for the record at the front of sealed; 0 until its header is there.
    static std::size_t openRoom(const std::uint8_t* sealed, std::size_t length);

    // Secrets are copied and wiped with the object.
    Tls13Records(Suite suite, ByteView readSecret, ByteView writeSecret);
    ~Tls13Records();
    Tls13Records(const Tls13Records&) = delete;
    Tls13Records& operator=(const Tls13Records&) = delete;

    // Appends the plaintext to out as application_data records.
    void seal(ByteView plaintext, RawBuffer& out);

    enum class Status {
        opened,    // one record taken; its application data (if any) written
        needMore,  // no whole record yet
        closed,    // close_notify: nothing more comes
        failed,    // a fatal alert for the peer was appended to out; failure() says why
    };
    struct Result {
        Status status;
        std::size_t consumed = 0;  // sealed bytes taken
        std::size_t produced = 0;  // application data written to plain
    };
    // Opens the record at the front of sealed into plain (openRoom() bytes of room). Records this
    // end owes the peer (a KeyUpdate answer, an alert) are appended to out.
    Result open(const std::uint8_t* sealed, std::size_t length, std::uint8_t* plain, RawBuffer& out);
    const std::string& failure() const { return failure_; }

private:
    struct Direction;
    void sealRecord(std::uint8_t type, const std::uint8_t* data, std::size_t length, RawBuffer& out);
    Result fail(std::uint8_t alert, std::string why, std::size_t consumed, RawBuffer& out);
    bool takeHandshake(const std::uint8_t* data, std::size_t length, RawBuffer& out, std::string& why, std::uint8_t& alert);

    std::unique_ptr<Direction> read_;
    std::unique_ptr<Direction> write_;
    // Handshake messages after the handshake, gathered across records.
    Bytes handshake_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace tandrel
