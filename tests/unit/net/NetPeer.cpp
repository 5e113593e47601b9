// Peer side for the network tests: runs in another network namespace and answers over TCP.
//   tandrel-net-peer echo <address> <port>   echo every byte back on every accepted connection
// Prints "LISTENING <port>" once it accepts and "PEER <address>" for each connection.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/net/NetListener.hpp"

using namespace tandrel;

namespace {

void echo(std::shared_ptr<NetConnection> c) {
    c->receive(1, 65536, [c](std::optional<Bytes> content, bool complete, std::optional<Error> error) {
        if (error || !content) return;
        c->send(*content, [](std::optional<Error>) {});
        if (!complete) echo(c);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[1], "echo") != 0) {
        std::fprintf(stderr, "usage: %s echo <address> <port>\n", argv[0]);
        return 2;
    }
    auto host = NetHost::fromText(argv[2]);
    auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    NetParameters parameters;
    auto listener = NetListener::create(NetHostPort{host, port}, parameters);
    if (!listener) {
        std::fprintf(stderr, "listen failed: %s\n", listener.error().description().c_str());
        return 1;
    }
    auto queue = SerialQueue::create("peer");
    listener.value()->start(queue, [queue](std::shared_ptr<NetConnection> c) {
        c->start(queue);
        std::string peer = c->endpoint().description();
        std::printf("PEER %s\n", peer.c_str());
        std::fflush(stdout);
        echo(c);
        // Kept for the life of the process: the peer answers until it is stopped.
        static std::vector<std::shared_ptr<NetConnection>> connections;
        connections.push_back(c);
    });
    std::printf("LISTENING %u\n", listener.value()->port());
    std::fflush(stdout);
    while (true) ::pause();
}
