// A browse client of the daemon's service, run by tests as the daemon's user:
//   tandrel-browse-client <currentDevicesOnly 0|1> [log file]
// Connects (starting the installed daemon when nothing answers), sends BrowseRequest and
// prints "sent", each event as "event <case> <ms>" and the end as "reply <ok|error> <ms>"
// (milliseconds since the request went out). With a log file, its standard error (and so that
// of a daemon it starts) goes there.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TestSupport.hpp"
#include "platform/ipc/WispListener.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"

using namespace tandrel;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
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
        try {
            std::printf("event %s %lld\n", std::string(decodeFromIpc<ServiceEvent>(event.value()).caseName()).c_str(), ms());
        } catch (const Error&) {
            std::printf("event undecodable %lld\n", ms());
        }
        std::fflush(stdout);
    });
    connection->activate();
    test::Promise<bool> done;
    BrowseRequest request;
    request.currentDevicesOnly = std::string(argv[1]) == "1";
    send<EmptyResponse>(*connection, request, queue, [&](Result<EmptyResponse> reply) {
        std::printf("reply %s %lld\n", reply.ok() ? "ok" : reply.error().description().c_str(), ms());
        std::fflush(stdout);
        done.set(reply.ok());
    });
    std::printf("sent\n");
    std::fflush(stdout);
    auto ok = done.wait(std::chrono::minutes(5));
    return ok && *ok ? 0 : 1;
}
