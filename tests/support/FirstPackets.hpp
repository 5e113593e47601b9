#pragma once

// The first datagram a real QUIC or DTLS client sends, caught on a socket that never answers.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "platform/Handle.hpp"
#include "platform/net/DtlsPskDatagramConnection.hpp"
#include "platform/net/QuicConnection.hpp"
#include "platform/net/UdpBatch.hpp"

namespace tandrel::test {

// A UDP socket bound to address (v4 or v6, any free port) and its port.
inline std::pair<UniqueFd, std::uint16_t> openSink(const std::string& address) {
    auto local = NetEndpoint(NetHostPort{NetHost::fromText(address), 0}).socketAddress(nullptr);
    if (!local) return {};
    UniqueFd fd(::socket(local->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), socketAddressLength(*local)) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return {};
    return {std::move(fd), ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                             : reinterpret_cast<sockaddr_in&>(bound).sin_port)};
}

// The first datagram that arrives at sink within 20 s (a bound against a hang); empty if none.
inline Bytes firstArrival(int sink) {
    pollfd p{sink, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return {};
    Bytes data(65536);
    const ssize_t n = ::recv(sink, data.data(), data.size(), 0);
    data.resize(n > 0 ? std::size_t(n) : 0);
    return data;
}

// A QUIC client's Initial, sent from and to address.
inline Bytes capturedQuicInitial(const std::string& address = "127.0.0.1") {
    auto [sink, port] = openSink(address);
    if (!sink) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
    QuicOptions options;
    options.applicationProtocols = {"TandrelTunnelProtocol"};
    options.localRawPublicKey.resize(std::size_t(i2d_PUBKEY(key.get(), nullptr)));
    options.localPrivateKey.resize(std::size_t(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
    unsigned char* p = options.localRawPublicKey.data();
    i2d_PUBKEY(key.get(), &p);
    p = options.localPrivateKey.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    auto client = QuicConnection::create(NetEndpoint(NetHostPort{NetHost::fromText(address), port}), options);
    client->start(SerialQueue::create("quic-initial"));
    Bytes initial = firstArrival(sink.get());
    client->cancel();
    return initial;
}

// A DTLS client's ClientHello, sent from and to address.
inline Bytes capturedDtlsClientHello(const std::string& address = "127.0.0.1") {
    auto [sink, port] = openSink(address);
    if (!sink) return {};
    auto client = DtlsPskDatagramConnection::create(NetEndpoint(NetHostPort{NetHost::fromText(address), port}), Bytes(32, 7),
                                                    bytesOf("identity"));
    client->start(SerialQueue::create("dtls-hello"));
    Bytes hello = firstArrival(sink.get());
    client->cancel();
    return hello;
}

}  // namespace tandrel::test
