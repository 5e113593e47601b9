// tandreld: the per-user daemon. Builds its process-wide objects once, in a fixed order, then
// serves its named IPC service until SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/DeviceInitiatedPairingHostService.hpp"
#include "daemon/DeviceManager.hpp"
#include "daemon/FileBasedPairingDataStorageProvider.hpp"
#include "daemon/UserCorlithDirectory.hpp"
#include "platform/ConnectionLimits.hpp"
#include "platform/Handle.hpp"
#include "platform/NoDestructor.hpp"
#include "platform/dispatch/SignalSource.hpp"
#include "platform/ipc/IpcError.hpp"
#include "platform/ipc/Transaction.hpp"
#include "platform/ipc/WispListener.hpp"
#include "platform/log/Logger.hpp"
#include "platform/servicemanager/RuntimeDirectoryServiceManager.hpp"
#include "shared/clientmessages/ClientMessaging.hpp"
#include "shared/clientmessages/DaemonRequests.hpp"
#include "shared/errors/TandrelError.hpp"
#include "shared/ipc/WispServiceVersionManagement.hpp"
#include "tandrel/BuildInfo.hpp"

using namespace tandrel;

namespace {

// Tests shorten the wait for a helper that does not answer.
constexpr const char* kHelperDeadlineVariable = "TANDREL_CORLITH_HELPER_DEADLINE_MS";
// How long the process waits after SIGTERM for what still holds it alive.
constexpr std::chrono::seconds kStopDeadline{10};

std::chrono::milliseconds helperDeadline() {
    const char* text = std::getenv(kHelperDeadlineVariable);
    if (!text || !*text) return std::chrono::seconds(30);
    return std::chrono::milliseconds(std::clamp<long long>(std::atoll(text), 1, 30000));
}

// Standard error as the process got it: a client that started us hears it until we serve (then
// it is closed, which tells that client we do), while standard error itself moves to the log at
// the first log line.
UniqueFd& starter() {
    static NoDestructor<UniqueFd> fd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    return *fd;
}

// Why the daemon stops before it serves, to whoever started it (the log may be the journal), and,
// once it listens, beside its socket for the other clients that reached it meanwhile.
int tellStarter(const std::string& why, WispListener* listener = nullptr) {
    const std::string reason = "tandreld: cannot start: " + why;
    if (listener) listener->cancelBeforeServing(reason);
    const std::string line = reason + "\n";
    if (starter()) (void)!::write(starter().get(), line.data(), line.size());
    return 1;
}

int cannotStart(const Logger& log, const std::string& why) {
    log.fault("tandreld cannot start: %{public}s", why);
    return tellStarter(why);
}

// A stop while the storage helper keeps the start waiting (up to its deadline) ends the process
// at once, by the signal's own action, as before the start blocked it: nothing is ours yet but
// the service's socket file, which goes first. Once the wait is over, a stop that came meanwhile
// stays pending for the orderly stop.
class StopWhileWaiting {
public:
    StopWhileWaiting(const Logger& log, std::shared_ptr<WispListener> listener) : log_(log), listener_(std::move(listener)) {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        signals_.reset(::signalfd(-1, &stop, SFD_CLOEXEC));
        done_.reset(::eventfd(0, EFD_CLOEXEC));
        if (signals_ && done_) thread_ = std::thread([this] { watch(); });
    }
    ~StopWhileWaiting() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)!::write(done_.get(), &one, sizeof one);
        thread_.join();
    }
    StopWhileWaiting(const StopWhileWaiting&) = delete;
    StopWhileWaiting& operator=(const StopWhileWaiting&) = delete;

private:
    void watch() {
        pollfd p[2] = {{signals_.get(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
        // The signal is only looked at, never read: it stays pending unless acted on here.
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {}
        if (!(p[0].revents & POLLIN)) return;
        log_.info("tandreld received a SIGTERM signal while waiting for the storage helper; stopping at once");
        listener_->cancel();
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        // Not reached: the pending signal ends the process as soon as it is unblocked.
        std::_Exit(1);
    }

    const Logger& log_;
    const std::shared_ptr<WispListener> listener_;
    UniqueFd signals_, done_;
    std::thread thread_;
};

// The client-facing service; everything it holds is used on the client queue.
class DaemonService : public std::enable_shared_from_this<DaemonService> {
public:
    DaemonService(const Logger& log, std::shared_ptr<DeviceManager> deviceManager, QueuePtr clientQueue)
        : log_(log), deviceManager_(std::move(deviceManager)), clientQueue_(std::move(clientQueue)) {
        registerRequests();
    }

    void setPairingHostService(std::shared_ptr<DeviceInitiatedPairingHostService> service) {
        pairingHostService_ = std::move(service);
    }

    void setListener(std::shared_ptr<WispListener> listener, std::unique_ptr<ServiceRegistration> registration) {
        listener_ = std::move(listener);
        registration_ = std::move(registration);
    }

    void accept(std::shared_ptr<WispConnection> peer) {
        auto self = shared_from_this();
        clientQueue_->async([self, peer] {
            self->clientQueue_->assertOnQueueHierarchy();
            peer->setTargetQueue(self->clientQueue_);
            self->pendingClientConnections_.insert(peer);
            std::weak_ptr<DaemonService> weakSelf = self;
            std::weak_ptr<WispConnection> weakPeer = peer;
            peer->setEventHandler([weakSelf, weakPeer](Result<IpcMessage> event) {
                auto service = weakSelf.lock();
                auto connection = weakPeer.lock();
                if (!service || !connection) return;
                if (!event) {
                    service->log_.info("Received error from peer: %{public}s", event.error().description());
                    service->pendingClientConnections_.erase(connection);
                    return;
                }
                service->dispatcher_.dispatch(std::move(event).value(), connection);
            });
            peer->activate();
        });
    }

    void stop() {
        clientQueue_->assertOnQueueHierarchy();
        log_.info("tandreld received a SIGTERM signal so we are shutting down gracefully");
        for (const auto& peer : pendingClientConnections_) peer->cancel();
        deviceManager_->shutdown();
        // No new clients while stopping, and nothing of ours left in the runtime folder once
        // the process is gone: it ends without running destructors.
        if (listener_) listener_->cancel();
        registration_.reset();
        transactions::requestCleanExit(kStopDeadline);
    }

private:
    void registerRequests() {
        dispatcher_.registerHandler<BrowseRequest, EmptyResponse>(
            [this](BrowseRequest request, const WispMessageDispatcher::Context& context,
                   WispMessageDispatcher::Completion<EmptyResponse> completion) {
                deviceManager_->browse(request, context.peer, [completion] { completion(EmptyResponse{}); });
                pendingClientConnections_.erase(context.peer);
            });
        dispatcher_.registerHandler<UnpairRequest, EmptyResponse>(
            [this](UnpairRequest request, const WispMessageDispatcher::Context&,
                   WispMessageDispatcher::Completion<EmptyResponse> completion) {
                deviceManager_->unpair(std::move(request.deviceUDID), [completion](std::optional<Error> error) {
                    if (error) return completion(std::move(*error));
                    completion(EmptyResponse{});
                });
            });
        dispatcher_.registerHandler<WakeDeviceCommand, EmptyResponse>(
            [this](WakeDeviceCommand command, const WispMessageDispatcher::Context&,
                   WispMessageDispatcher::Completion<EmptyResponse> completion) {
                deviceManager_->wake(std::move(command.token), command.timeout, [completion](std::optional<Error> error) {
                    if (error) return completion(std::move(*error));
                    completion(EmptyResponse{});
                });
            });
        dispatcher_.registerSyncHandler<CreateDeviceInitiatedPairingBeaconingSessionRequest, EmptyResponse>(
            [this](CreateDeviceInitiatedPairingBeaconingSessionRequest request,
                   const WispMessageDispatcher::Context&) -> EmptyResponse {
                log_.debug("Handling wireless pairing session request");
                return pairingHostService_->configureWirelessPairingSession(request);
            });
    }

    const Logger& log_;
    const std::shared_ptr<DeviceManager> deviceManager_;
    const QueuePtr clientQueue_;
    // On clientQueue_ once serving.
    WispMessageDispatcher dispatcher_;
    std::set<std::shared_ptr<WispConnection>> pendingClientConnections_;
    std::shared_ptr<WispListener> listener_;
    std::unique_ptr<ServiceRegistration> registration_;
    std::shared_ptr<DeviceInitiatedPairingHostService> pairingHostService_;
};

}  // namespace

int main() {
    // A stop may come at any moment of the start, when there is not yet anything to stop in
    // order: it waits, blocked in every thread (each inherits this mask), until the service is
    // whole, and then stops it like any other.
    sigset_t stopSignal;
    sigemptyset(&stopSignal);
    sigaddset(&stopSignal, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignal, nullptr);

    // Standard error may be a pipe whose reader, the client that started us, has gone.
    ::signal(SIGPIPE, SIG_IGN);
    starter();
    TandrelError::setTandrelNormalizationProviders();
    static const Logger log(kLogSubsystem, "tandreld");

    const char* home = std::getenv("HOME");
    if (!home || !*home) return cannotStart(log, "HOME is not set: the daemon keeps its data under it");
    const auto dataDirectory = std::filesystem::path(home) / "Library" / "Developer" / "Tandrel";
    std::error_code ec;
    std::filesystem::create_directories(dataDirectory, ec);
    if (ec) return cannotStart(log, "Cannot create the data directory " + dataDirectory.string() + ": " + ec.message());

    raiseOpenFileLimit(log);

    // The service is claimed before the store or a device is touched: clients that find no
    // daemon each start one, and the instance that loses must leave the winner's files (a record
    // half written is a temporary file the store would sweep) and its devices alone.
    auto listener = WispListener::service(WispServiceVersionManagement::kServiceLabel, ServiceScope::perUser, nullptr);
    if (!listener) {
        log.error("Failed to listen on the daemon service: %{public}s", listener.error().description());
        // The client that started us finds the instance that has the name, or starts us again
        // once a stopping one has gone.
        if (isIpcError(listener.error(), IpcErrorCode::serviceRunning)) return 1;
        return tellStarter("Failed to listen on the daemon service: " + listener.error().description());
    }

    auto storageURL = [&] {
        StopWhileWaiting stop(log, listener.value());
        return prepareUserCorlithDirectory(helperDeadline());
    }();
    auto store = storageURL ? FileBasedPairingDataStorageProvider::create(storageURL.value())
                            : Result<std::shared_ptr<FileBasedPairingDataStorageProvider>>(storageURL.error());
    if (!store) {
        log.error("Failed to create secure file-based pairing storage manager: %{public}s", store.error().description());
        return tellStarter("Failed to create secure file-based pairing storage manager: " + store.error().description(),
                           listener.value().get());
    }

    auto deviceManager = DeviceManager::create(dataDirectory, store.value());
    deviceManager->start();

    auto clientQueue = SerialQueue::create("com.quorvel.tandrel.clientconnection");
    auto service = std::make_shared<DaemonService>(log, deviceManager, clientQueue);
    // Lives as long as the process; the orderly stop leaves it alone.
    static NoDestructor<std::shared_ptr<DeviceInitiatedPairingHostService>> pairingHostService(
        DeviceInitiatedPairingHostService::create(store.value(), clientQueue));
    service->setPairingHostService(*pairingHostService);

    // SIGTERM is never set to ignore (Linux drops an ignored signal): the source alone takes it.
    std::weak_ptr<DaemonService> weakService = service;
    static NoDestructor<std::shared_ptr<SignalSource>> sigterm(SignalSource::create(SIGTERM, clientQueue, [weakService] {
        if (auto s = weakService.lock()) s->stop();
    }));

    log.log("tandreld Wisp service started under uid %u, version %{public}s", static_cast<unsigned>(::getuid()),
            build::kVersion);

    auto registration = ServiceRegistration::createForCurrentUser(WispServiceVersionManagement::kServiceLabel, build::kVersion);
    listener.value()->setPeerConnectionHandler([weakService](Result<std::shared_ptr<WispConnection>> peer) {
        auto s = weakService.lock();
        if (s && peer) s->accept(peer.value());
    });
    clientQueue->sync([&] {
        service->setListener(listener.value(), registration ? std::move(registration).value() : nullptr);
    });
    listener.value()->activate();
    starter().reset();
    // Only this thread takes it from here on, and only in pause() below.
    pthread_sigmask(SIG_UNBLOCK, &stopSignal, nullptr);

    // The service loop: everything from here on runs in handlers.
    static NoDestructor<std::shared_ptr<DaemonService>> keep(service);
    for (;;) ::pause();
}
