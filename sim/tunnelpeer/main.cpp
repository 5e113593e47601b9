// One end of a TLS-PSK or QUIC tunnel without a control channel: the device's listener (server)
// or the host's tunnel manager (client), for the benchmark and for trying the tunnel by hand.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "OutputLine.hpp"
#include "SimulatedTunnelListener.hpp"
#include "platform/FileData.hpp"
#include "platform/Data.hpp"
#include "tunnel/CertificateManager.hpp"
#include "tunnel/NetworkTunnelManager.hpp"

using namespace tandrel;

namespace {

// Printed to stderr by usage(), both for a bare call and after a named problem.
const char* kUsage = R"(usage: tandrel-tunnelpeer server --listen ADDRESS --port PORT --psk-file FILE
       tandrel-tunnelpeer client --connect ADDRESS --port PORT --psk-file FILE
       tandrel-tunnelpeer keygen --private-key-file FILE --public-key-file FILE
       tandrel-tunnelpeer server --quic --listen ADDRESS --port PORT --peer-key-file FILE --public-key-file FILE
       tandrel-tunnelpeer client --quic --connect ADDRESS --port PORT --private-key-file FILE --peer-key-file FILE
With --udp as well, the packets take a DTLS-PSK path: the server writes its pre-shared key to
--udp-psk-file and prints UDP_PORT <port>; the client takes --udp-port and --udp-psk-file.
Files hold keys in hex: the pre-shared key; the host's RSA key (keygen writes it and its raw
public key); the peer's raw public key. A QUIC server writes its own raw public key to
--public-key-file before it prints LISTENING. Output lines: LISTENING <port>,
TUNNEL #1 established interface=<if> local=<addr> remote=<addr> (server),
ESTABLISHED interface=<if> local=<addr> remote=<addr> (client), ENDED <reason>.
)";

// Exits with status 2 through std::exit, so it fits only the time before a tunnel runs; after that
// end() has to be used. The calls in main keep to this: they come before listener->start() or
// manager->startConnection().
[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "tandrel-tunnelpeer: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// Ends the process once tunnels may be running. Exit handlers and library destructors would
// run while the queues' threads go on: the netlink library's destructors take away what its
// monitor thread needs to parse the link events of the tunnel that ends with the process.
[[noreturn]] void end(int status) {
    // _exit does not flush stdio buffers, so output still waiting in them would be lost without
    // these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

// Parses the options and then runs one mode. keygen returns straight away; server and client start
// their end of the tunnel and leave main asleep in sigwait while other threads do the work.
int main(int argc, char** argv) {
    if (argc < 2) usage("");
    std::string mode = argv[1];
    std::map<std::string, std::string> args;
    bool quic = false, udp = false;
    // --quic and --udp stand alone, and --udp implies --quic. Any other word is a name that takes
    // the next word as its value, so "--port 0" gives args["--port"] = "0" and the extra ++i skips
    // the value. A name at the very end has no value and is not stored, so need() reports it as
    // missing.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--quic") quic = true;
        else if (std::string(argv[i]) == "--udp") udp = quic = true;
        else if (i + 1 < argc) args[argv[i]] = argv[i + 1], ++i;
    }
    // Fetches a required option, or ends the process through usage() when it was not given.
    auto need = [&](const char* name) {
        if (!args.count(name)) usage(std::string("missing ") + name);
        return args[name];
    };
    // Trailing newlines and blanks are cut before decoding, because writeKey ends its files with a
    // newline and an editor may add more. A file over the size bound, one that is not hex or one
    // with no bytes ends the process.
    auto readKey = [&](const char* option) {
        auto file = readFileBounded(need(option), 16384);
        if (!file.ok()) usage(std::string("cannot read ") + option);
        std::string hex(file.value().begin(), file.value().end());
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
        auto key = hexDecoded(hex);
        if (!key || key->empty()) usage(std::string(option) + " holds no hex key");
        return *key;
    };
    // Mode 0600 leaves the file readable by its owner only, since some of these files hold private
    // or pre-shared keys.
    auto writeKey = [&](const char* option, const Bytes& key) {
        std::string hex = hexEncodedString(key) + "\n";
        if (!writeFileAtomically(need(option), ByteView(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()), 0600).ok())
            usage(std::string("cannot write ") + option);
    };
    if (mode == "keygen") {
        PrivateKeyRef key(EVP_RSA_gen(2048), EVP_PKEY_free);
        // The certificate is made only for its publicKey field, which goes to the public key file;
        // the certificate itself is not saved.
        auto certificate = CertificateManager().createCertificate("tunnelpeer", key);
        auto der = externalRepresentation(key);
        if (!certificate.ok() || !der.ok()) usage("cannot make a key");
        writeKey("--private-key-file", der.value());
        writeKey("--public-key-file", certificate.value().publicKey);
        return 0;
    }
    int port = std::atoi(need("--port").c_str());
    // Port 0 is allowed here. The server later prints the port its listener reports, not the one
    // that was asked for.
    if (port < 0 || port > 65535) usage("bad --port");
    std::optional<Bytes> psk;
    // QUIC identifies the peers by raw public keys, so only the TLS-PSK mode reads a pre-shared
    // key here.
    if (!quic) psk = readKey("--psk-file");

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // This must come before the queue, listener and manager are created: new threads inherit the
    // signal mask. A thread that did not block SIGTERM could receive it and let the default action
    // kill the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto queue = SerialQueue::create("tunnelpeer");
    std::shared_ptr<sim::SimulatedTunnelListener> listener;
    // The listener takes only a weak reference to the registry, so this pointer keeps it alive
    // until the process ends.
    auto registry = std::make_shared<sim::SimulatedTunnelListener::Registry>();
    std::shared_ptr<NetworkTunnelManager> manager;
    if (mode == "server") {
        Bytes deviceKey;
        auto host = NetHost::fromText(need("--listen"));
        auto opened = quic ? sim::SimulatedTunnelListener::openQuic("#1", host, std::uint16_t(port), readKey("--peer-key-file"), deviceKey, udp)
                           : sim::SimulatedTunnelListener::open("#1", host, std::uint16_t(port), *psk);
        if (!opened.ok()) {
            std::fprintf(stderr, "tandrel-tunnelpeer: %s\n", opened.error().description().c_str());
            return 1;
        }
        listener = opened.value();
        // The key files are written before start() and before the LISTENING line, so a script that
        // waits for that line can read them at once.
        if (quic) writeKey("--public-key-file", deviceKey);
        if (udp) {
            // Both optionals hold a value here, because openQuic was given withUDP = true and so
            // made the DTLS listener.
            writeKey("--udp-psk-file", *listener->udpPSK());
            sim::say("UDP_PORT " + std::to_string(*listener->udpPort()));
        }
        listener->start(registry, queue);
        sim::say("LISTENING " + std::to_string(listener->port()));
    } else if (mode == "client") {
        // Only two states are reported. An established tunnel prints its addresses, and a
        // cancelled one ends the process with status 1, which sets it apart from the status 0 of a
        // stop by signal.
        manager = NetworkTunnelManager::create(queue, [](const std::shared_ptr<NetworkTunnelManager>&,
                                                         const NetworkTunnelManager::State& s) {
            if (const auto* e = s.as<NetworkTunnelManager::State::tunnelEstablished>()) {
                const auto& i = e->endpoint->localTunnelInterface();
                sim::say("ESTABLISHED interface=" + i->interfaceName() + " local=" + i->address().text() +
                         " remote=" + e->endpoint->remoteAddress()->text());
            } else if (s.as<NetworkTunnelManager::State::cancelled>()) {
                sim::say("ENDED " + s.description());
                end(1);
            }
        });
        // Starts out as the TLS-PSK form. In QUIC mode psk is empty, hence value_or, and one of
        // the branches below replaces the whole value.
        TunnelProtocolSecurityOptions options{TunnelProtocolSecurityOptions::tcp{psk.value_or(Bytes())}};
        if (quic) {
            auto key = platformKey(readKey("--private-key-file"));
            if (!key.ok()) usage("--private-key-file holds no RSA 2048 key");
            // The certificate is made anew from the stored key on each run, so the key file is all
            // a host has to keep.
            auto certificate = CertificateManager().createCertificate("tunnelpeer", key.value());
            if (!certificate.ok()) usage("cannot certify the host key");
            if (!udp) {
                options.value = TunnelProtocolSecurityOptions::quic{certificate.value().publicKey, readKey("--peer-key-file"),
                                                                     certificate.value().identity};
            } else {
                int udpPort = std::atoi(need("--udp-port").c_str());
                // Unlike --port, 0 is refused: the client needs a real port to send its packets
                // to.
                if (udpPort <= 0 || udpPort > 65535) usage("bad --udp-port");
                options.value = TunnelProtocolSecurityOptions::quicPlusUDP{certificate.value().publicKey, readKey("--peer-key-file"),
                                                                           certificate.value().identity, std::uint16_t(udpPort),
                                                                           readKey("--udp-psk-file")};
            }
        }
        manager->startConnection(NetHost::fromText(need("--connect")), std::uint16_t(port), options);
    } else {
        usage("unknown mode " + mode);
    }
    int signal = 0;
    // Blocks until SIGTERM or SIGINT arrives; the tunnel runs on other threads meanwhile.
    sigwait(&stop, &signal);
    end(0);
}
