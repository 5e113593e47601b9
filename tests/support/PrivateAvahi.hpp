#pragma once

// A private system bus and avahi-daemon for one network namespace, so that tests run DNS-SD
// for real without touching (or needing) the machine's own daemons, and side by side.
// Programs reach it through DBUS_SYSTEM_BUS_ADDRESS=busAddress().

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Netns.hpp"
#include "TestSupport.hpp"

namespace tandrel::test {

struct AvahiFamilies {
    bool ipv4 = true;
    bool ipv6 = true;
};

class PrivateAvahi {
public:
    // namespaceName: the ip-netns namespace avahi-daemon runs in; empty for this process's.
    // interfaces: the only interfaces it uses; families: the address families it speaks and
    // publishes.
    PrivateAvahi(std::string namespaceName, std::vector<std::string> interfaces, AvahiFamilies families = {})
        : netns_(std::move(namespaceName)), interfaces_(std::move(interfaces)), families_(families),
          dir_("/tmp/" + uniqueName("tndavahi")) {
        recordForSweep("dir", dir_);
        ok_ = sh("mkdir -p " + dir_) && writeConfig() && startBus() && startDaemon();
    }
    ~PrivateAvahi() {
        stopDaemon();
        bus_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    PrivateAvahi(const PrivateAvahi&) = delete;
    PrivateAvahi& operator=(const PrivateAvahi&) = delete;

    bool ok() const { return ok_; }
    std::string busAddress() const { return "unix:path=" + dir_ + "/bus"; }
    // Points this process's DNS-SD at the private daemon; before the first DNS-SD object.
    void useInThisProcess() const { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1); }
    // A command line prefix that runs a program inside the namespace against this daemon.
    std::vector<std::string> runPrefix() const {
        std::vector<std::string> argv;
        if (!netns_.empty()) argv = {"ip", "netns", "exec", netns_};
        argv.insert(argv.end(), {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress()});
        return argv;
    }

    // The daemon goes away, as a restart or crash does; the bus stays.
    void stopDaemon() {
        if (daemon_ <= 0) return;
        ::kill(daemon_, SIGTERM);
        int status;
        ::waitpid(daemon_, &status, 0);
        daemon_ = -1;
    }
    bool startDaemon() {
        std::string log = dir_ + "/avahi.log";
        std::remove(log.c_str());
        // Its pid file and socket sit at fixed places below /run: a mount namespace of its own
        // gives it an empty /run, so daemons of other tests and of the machine never meet.
        std::string script = "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon -f " + dir_ +
                             "/avahi.conf --no-drop-root --no-chroot --no-rlimits >" + log + " 2>&1";
        std::vector<std::string> argv;
        if (!netns_.empty()) argv = {"ip", "netns", "exec", netns_};
        argv.insert(argv.end(), {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress(), "unshare", "--mount",
                                 "--propagation", "private", "sh", "-c", script});
        daemon_ = spawn(argv);
        if (daemon_ <= 0) return false;
        bool ready = waitUntil([&] { return contains(log, "Server startup complete") || exited(); }, std::chrono::seconds(60)) &&
                     daemon_ > 0;
        if (!ready) std::fprintf(stderr, "avahi-daemon did not start:\n%s\n", read(log).c_str());
        return ready;
    }
    std::string daemonLog() const { return read(dir_ + "/avahi.log"); }

private:
    static pid_t spawn(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
        return pid;
    }
    bool exited() {
        int status;
        if (daemon_ > 0 && ::waitpid(daemon_, &status, WNOHANG) == daemon_) daemon_ = -1;
        return daemon_ <= 0;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool contains(const std::string& path, const std::string& text) {
        return read(path).find(text) != std::string::npos;
    }

    static const char* yesNo(bool v) { return v ? "yes" : "no"; }
    bool writeConfig() {
        std::ofstream bus(dir_ + "/bus.conf");
        bus << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" << dir_ << "/bus</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        std::string allowed;
        for (auto& i : interfaces_) allowed += (allowed.empty() ? "" : ",") + i;
        std::ofstream avahi(dir_ + "/avahi.conf");
        // A host name of its own: daemons of one machine share the UTS namespace, and a clash
        // would cost seconds of renaming.
        avahi << "[server]\nhost-name=" << uniqueName("tndhost") << "\nuse-ipv4=" << yesNo(families_.ipv4) << "\nuse-ipv6=" << yesNo(families_.ipv6) << "\nenable-dbus=yes\n"
              << "allow-interfaces=" << allowed << "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
              << "[wide-area]\nenable-wide-area=no\n"
              << "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n";
        return bus.good() && avahi.good();
    }
    bool startBus() {
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile", "--print-address=1"});
        return bus_->running() && bus_->readLine(std::chrono::seconds(60)).has_value();
    }

    std::string netns_;
    std::vector<std::string> interfaces_;
    AvahiFamilies families_;
    std::string dir_;
    std::unique_ptr<ChildProcess> bus_;
    pid_t daemon_ = -1;
    bool ok_ = false;
};

// Joins this process to a new peer namespace by one veth pair (this end named `local`) with an
// avahi-daemon on each side; this process's DNS-SD objects use its own.
// The device's daemon speaks only deviceFamilies.
inline bool startAvahiPeers(const std::string& local, std::unique_ptr<PeerNetwork>& peer,
                            std::unique_ptr<PrivateAvahi>& host, std::unique_ptr<PrivateAvahi>& device,
                            AvahiFamilies deviceFamilies = {}) {
    peer = std::make_unique<PeerNetwork>();
    if (!peer->ok() || !peer->addLink(local, 1)) return false;
    host = std::make_unique<PrivateAvahi>("", std::vector<std::string>{local});
    device = std::make_unique<PrivateAvahi>(peer->ns().name(), std::vector<std::string>{peer->link(0).peer()}, deviceFamilies);
    if (!host->ok() || !device->ok()) return false;
    host->useInThisProcess();
    return true;
}

}  // namespace tandrel::test
