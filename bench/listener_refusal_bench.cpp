// What refusing one more connection costs a privileged listener whose table holds 16 or 256
// idle connections: root holds its whole share and connects again, and the time runs from its
// connect to the listener's close. Other uids' connections are held by forked children, so the
// benchmark needs root.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/ipc/WispListener.hpp"

using namespace tandrel;
using namespace std::chrono_literals;

namespace {

constexpr int kShare = 16;  // what one uid (and one process) may hold

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// A child of `uid` holding its share of connections until killed. Only system calls after fork.
pid_t holdShare(const std::string& path, uid_t uid) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    for (int i = 0; i < kShare; ++i) (void)connectTo(path);
    for (;;) ::pause();
}

class PrivilegedServer {
public:
    PrivilegedServer() {
        char tmpl[] = "/tmp/refusal-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        ::setenv(servicedir::kSystemRuntimeDirVariable, dir_.c_str(), 1);
        const std::string name = "bench.refusal." + std::to_string(::getpid());
        listener_ = WispListener::service(name, ServiceScope::privileged, queue_).value();
        path_ = servicedir::socketPath(name, ServiceScope::privileged).value();
        listener_->setPeerConnectionHandler([this](Result<std::shared_ptr<WispConnection>> p) {
            if (!p.ok()) return;
            p.value()->setTargetQueue(queue_);
            p.value()->setEventHandler([](Result<IpcMessage>) {});
            p.value()->activate();
            std::lock_guard<std::mutex> g(m_);
            peers_.push_back(p.value());
            cv_.notify_all();
        });
        listener_->activate();
    }
    ~PrivilegedServer() {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : mine_) ::close(fd);
        listener_->cancel();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Fills the table to `held`: root's share, the rest other uids' shares.
    bool fill(int held) {
        for (int i = 0; i < kShare; ++i) mine_.push_back(connectTo(path_));
        for (int n = kShare; n < held; n += kShare) children_.push_back(holdShare(path_, 60001 + n / kShare));
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, 30s, [&] { return peers_.size() >= static_cast<std::size_t>(held); });
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    QueuePtr queue_ = SerialQueue::create("bench.refusal");
    std::shared_ptr<WispListener> listener_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<WispConnection>> peers_;
    std::vector<pid_t> children_;
    std::vector<int> mine_;
};

void BM_PrivilegedRefusal(benchmark::State& state) {
    if (::geteuid() != 0) return state.SkipWithError("needs root to hold other uids' connections");
    PrivilegedServer server;
    if (!server.fill(static_cast<int>(state.range(0)))) return state.SkipWithError("the table did not fill");
    for (auto _ : state) {
        int fd = connectTo(server.path());
        char byte;
        if (fd < 0 || ::recv(fd, &byte, 1, 0) != 0) {
            if (fd >= 0) ::close(fd);
            return state.SkipWithError("a connection beyond root's share was not refused");
        }
        ::close(fd);
    }
}
BENCHMARK(BM_PrivilegedRefusal)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
