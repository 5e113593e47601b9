// A browse client of the daemon's service, run by tests as the daemon's user:
//   tandrel-browse-client <currentDevicesOnly 0|1> [log file]
// Connects (starting the installed daemon when nothing answers), sends BrowseRequest and
// prints "sent", each event as "event <case> <ms>" and the end as "reply <ok|error> <ms>"
// (milliseconds since the request went out). With a log file, its standard error (and so that
// of a daemon it starts) goes there.
//   tandrel-browse-client twice <currentDevicesOnly 0|1>
// The same with two requests on one connection; each answer prints as "reply <n> <ok|error>".
//   tandrel-browse-client vanish <count>
// That many connections to the running daemon, one after another, each sending a browse for
// all devices and closing at once; prints "vanished <count>".

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "TestSupport.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;

namespace {

std::string replyText(const Result<EmptyResponse>& reply) { return reply.ok() ? "ok" : reply.error().description(); }

std::string eventText(const IpcMessage& message) {
    try {
        return std::string(decodeFromIpc<ServiceEvent>(message).caseName());
    } catch (const Error&) {
        return "undecodable";
    }
}

int vanish(int count) {
    auto queue = SerialQueue::create("browse-client");
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_shared<std::optional<Result<UniqueFd>>>();
        test::Promise<bool> connected;
        servicedir::connectToService(WispServiceVersionManagement::kServiceLabel, ServiceScope::perUser, {false, {}},
                                     [socket, &connected](Result<UniqueFd> fd) {
                                         socket->emplace(std::move(fd));
                                         connected.set(true);
                                     });
        if (!connected.wait(std::chrono::seconds(30)) || !socket->has_value() || !(*socket)->ok()) return 1;
        // Connected already: the request is written before the close.
        auto connection = WispConnection::fromSocket(std::move((*socket)->value()), std::nullopt, "vanishing");
        connection->setTargetQueue(queue);
        connection->setEventHandler([](Result<IpcMessage>) {});
        connection->activate();
        send<EmptyResponse>(*connection, BrowseRequest{}, queue, [](Result<EmptyResponse>) {});
        connection->cancel();
    }
    std::printf("vanished %d\n", count);
    return 0;
}

int twice(bool currentDevicesOnly) {
    auto queue = SerialQueue::create("browse-client");
    auto connection = SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, queue,
                                                                  servicedir::ConnectOptions{true, std::chrono::seconds(60)});
    connection->setEventHandler([](Result<IpcMessage> event) {
        if (!event) return;
        std::printf("event %s\n", eventText(event.value()).c_str());
        std::fflush(stdout);
    });
    connection->activate();
    test::Promise<bool> first, second;
    BrowseRequest request;
    request.currentDevicesOnly = currentDevicesOnly;
    for (auto* done : {&first, &second}) {
        const int n = done == &first ? 1 : 2;
        send<EmptyResponse>(*connection, request, queue, [n, done](Result<EmptyResponse> reply) {
            std::printf("reply %d %s\n", n, replyText(reply).c_str());
            std::fflush(stdout);
            done->set(true);
        });
    }
    std::printf("sent\n");
    std::fflush(stdout);
    const bool answered = first.wait(std::chrono::minutes(2)) && second.wait(std::chrono::minutes(2));
    // Anything that would follow the answers (a second list, a second reply) has time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("done\n");
    std::fflush(stdout);
    return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "vanish") return argc > 2 ? vanish(std::atoi(argv[2])) : 2;
    if (mode == "twice") return argc > 2 ? twice(std::string(argv[2]) == "1") : 2;
    if (argc > 2) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return 2;
        ::dup2(fd, 2);
    }
    auto queue = SerialQueue::create("browse-client");
    // A loaded test machine may take a while to bring the daemon up.
    auto connection = SystemWispConnection::wispServiceConnection(WispServiceVersionManagement::kServiceLabel, queue,
                                                                  servicedir::ConnectOptions{true, std::chrono::seconds(60)});
    const auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    connection->setEventHandler([&](Result<IpcMessage> event) {
        if (!event) return;
        std::printf("event %s %lld\n", eventText(event.value()).c_str(), ms());
        std::fflush(stdout);
    });
    connection->activate();
    test::Promise<bool> done;
    BrowseRequest request;
    request.currentDevicesOnly = std::string(argv[1]) == "1";
    send<EmptyResponse>(*connection, request, queue, [&](Result<EmptyResponse> reply) {
        std::printf("reply %s %lld\n", replyText(reply).c_str(), ms());
        std::fflush(stdout);
        done.set(reply.ok());
    });
    std::printf("sent\n");
    std::fflush(stdout);
    auto ok = done.wait(std::chrono::minutes(5));
    return ok && *ok ? 0 : 1;
}
