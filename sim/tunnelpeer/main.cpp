// One end of a TLS-PSK tunnel without a control channel: the device's listener (server) or the
// host's tunnel manager (client), for the benchmark and for trying the tunnel by hand.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "OutputLine.hpp"
#include "SimulatedTunnelListener.hpp"
#include "platform/FileData.hpp"
#include "platform/Data.hpp"
#include "tunnel/NetworkTunnelManager.hpp"

using namespace tandrel;

namespace {

const char* kUsage = R"(usage: tandrel-tunnelpeer server --listen ADDRESS --port PORT --psk-file FILE
       tandrel-tunnelpeer client --connect ADDRESS --port PORT --psk-file FILE
The file holds the pre-shared key in hex. Output lines: LISTENING <port>,
TUNNEL #1 established interface=<if> local=<addr> remote=<addr> (server),
ESTABLISHED interface=<if> local=<addr> remote=<addr> (client), ENDED <reason>.
)";

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::fprintf(stderr, "tandrel-tunnelpeer: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("");
    std::string mode = argv[1];
    std::map<std::string, std::string> args;
    for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    auto need = [&](const char* name) {
        if (!args.count(name)) usage(std::string("missing ") + name);
        return args[name];
    };
    int port = std::atoi(need("--port").c_str());
    if (port < 0 || port > 65535) usage("bad --port");
    auto file = readFileBounded(need("--psk-file"), 4096);
    if (!file.ok()) usage("cannot read --psk-file");
    std::string hex(file.value().begin(), file.value().end());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    auto psk = hexDecoded(hex);
    if (!psk || psk->empty()) usage("--psk-file holds no hex key");

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto queue = SerialQueue::create("tunnelpeer");
    std::shared_ptr<sim::SimulatedTunnelListener> listener;
    auto registry = std::make_shared<sim::SimulatedTunnelListener::Registry>();
    std::shared_ptr<NetworkTunnelManager> manager;
    if (mode == "server") {
        auto opened = sim::SimulatedTunnelListener::open("#1", NetHost::fromText(need("--listen")), std::uint16_t(port), *psk);
        if (!opened.ok()) {
            std::fprintf(stderr, "tandrel-tunnelpeer: %s\n", opened.error().description().c_str());
            return 1;
        }
        listener = opened.value();
        listener->start(registry, queue);
        sim::say("LISTENING " + std::to_string(listener->port()));
    } else if (mode == "client") {
        manager = NetworkTunnelManager::create(queue, [](const std::shared_ptr<NetworkTunnelManager>&,
                                                         const NetworkTunnelManager::State& s) {
            if (const auto* e = s.as<NetworkTunnelManager::State::tunnelEstablished>()) {
                const auto& i = e->endpoint->localTunnelInterface();
                sim::say("ESTABLISHED interface=" + i->interfaceName() + " local=" + i->address().text() +
                         " remote=" + e->endpoint->remoteAddress()->text());
            } else if (s.as<NetworkTunnelManager::State::cancelled>()) {
                sim::say("ENDED " + s.description());
                std::exit(1);
            }
        });
        manager->startConnection(NetHost::fromText(need("--connect")), std::uint16_t(port),
                                 TunnelProtocolSecurityOptions{TunnelProtocolSecurityOptions::tcp{*psk}});
    } else {
        usage("unknown mode " + mode);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
