#pragma once

// A sweeper that outlives the program it serves: it runs detached and waits until the program
// says "end" or is gone, however it ends (a kill -9 of the program and all its descendants
// included). Then it ends what the program started and removes what it made, as the program
// named them on its input, one line each:
//   cgroup DIR       a cgroup v2 folder: every process in it (and below) is killed, and it goes
//   netns NAME       a network namespace: what runs in it is killed, and it is deleted
//   netns-prefix P   every network namespace whose name starts with P
//   dir PATH         a file or folder to remove
//   record FILE      a file of more such lines, written by what the program runs

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.hpp"

extern char** environ;

namespace tandrel::test {

class Sweep {
public:
    Sweep() = default;
    ~Sweep() { finish(); }
    Sweep(const Sweep&) = delete;
    Sweep& operator=(const Sweep&) = delete;

    // Starts the sweeper, before this process moves into a cgroup it sweeps, and makes it the
    // one makeTempDirectory reports to. False when it could not start.
    bool start() {
        int input[2], done[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return false;
        if (::pipe2(done, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, done[1], 1);
        // setsid -f: in a session of its own and no child of this process, so that whoever ends
        // this process's tree leaves it.
        const std::string self = std::to_string(::getpid());
        const char* argv[] = {"setsid", "-f", "bash", "-c", kScript, "sweep", self.c_str(), nullptr};
        pid_t starter = -1;
        const bool started = posix_spawnp(&starter, "setsid", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (started) ::waitpid(starter, nullptr, 0);
        ::close(input[0]);
        ::close(done[1]);
        if (!started) {
            ::close(input[1]);
            ::close(done[0]);
            return false;
        }
        input_ = input[1];
        done_ = done[0];
        sweepRecord() = input_;
        return true;
    }

    void add(const std::string& kind, const std::string& what) const { recordForSweep(kind, what); }

    // A new cgroup v2 below this process's own, swept at the end; empty when there can be none
    // (no cgroup v2, not root). Call after start().
    std::string makeCgroup(const std::string& name) {
        const std::string home = currentCgroup();
        if (home.empty() || input_ < 0) return {};
        const std::string group = home + "/" + name;
        if (::mkdir(group.c_str(), 0755) != 0) return {};
        add("cgroup", group);
        return group;
    }
    // Moves process `pid` (0: this one) into a cgroup; false when it cannot.
    static bool enterCgroup(const std::string& group, pid_t pid = 0) {
        std::ofstream procs(group + "/cgroup.procs");
        procs << (pid ? pid : ::getpid()) << std::flush;
        return procs.good();
    }
    // The cgroup v2 folder this process is in, or empty.
    static std::string currentCgroup() {
        std::string mount;
        std::ifstream info("/proc/self/mountinfo");
        for (std::string line; std::getline(info, line);) {
            if (line.find(" - cgroup2 ") == std::string::npos) continue;
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (root == "/") {
                mount = point;
                break;
            }
        }
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; !mount.empty() && std::getline(self, line);) {
            if (line.rfind("0::", 0) == 0) return mount + (line == "0::/" ? "" : line.substr(3));
        }
        return {};
    }

    // Has it sweep and waits until it has.
    void finish() {
        if (input_ < 0) return;
        if (sweepRecord() == input_) sweepRecord() = -1;
        // Forked processes may hold its input open.
        [[maybe_unused]] auto written = ::write(input_, "end\n", 4);
        ::close(input_);
        input_ = -1;
        // Its output closes when it is done.
        pollfd p{done_, POLLIN, 0};
        char c;
        while (::poll(&p, 1, 120'000) == 1 && ::read(done_, &c, 1) > 0) {
        }
        ::close(done_);
        done_ = -1;
    }

private:
    static constexpr const char* kScript = R"sh(
# Until the input ends, says "end", or the program is gone while processes it forked still hold
# the input open.
stat() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null; }
start=$(stat "$1" | cut -d' ' -f20)
alive() { s=$(stat "$1") && [ "${s%% *}" != Z ] && [ "$(echo "$s" | cut -d' ' -f20)" = "$start" ]; }
items=""
while :; do
  if IFS= read -r -t 1 line; then
    [ "$line" = end ] && break
    items="$items
$line"
  elif [ $? -le 128 ] || ! alive "$1"; then
    break
  fi
done
for file in $(printf '%s\n' "$items" | sed -n 's/^record //p'); do
  items="$items
$(cat "$file" 2>/dev/null)"
done
named() { printf '%s\n' "$items" | sed -n "s/^$1 //p"; }
for group in $(named cgroup); do
  for _ in $(seq 300); do
    [ -e "$group/cgroup.kill" ] && echo 1 >"$group/cgroup.kill"
    pids=$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [ -z "$pids" ] && break
    kill -9 $pids
    sleep 0.1
  done
done 2>/dev/null
all=$(ip netns list 2>/dev/null | awk '{print $1}')
for ns in $(named netns; for prefix in $(named netns-prefix); do printf '%s\n' "$all" | grep "^$prefix"; done); do
  pids=$(ip netns pids "$ns")
  [ -n "$pids" ] && kill -9 $pids
  ip netns del "$ns"
done >/dev/null 2>&1
named dir | while IFS= read -r path; do
  case $path in /?*/?*) rm -rf -- "$path" ;; esac
done
for group in $(named cgroup); do
  for _ in $(seq 100); do
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -e "$group" ] || break
    sleep 0.1
  done
done
)sh";

    int input_ = -1;
    int done_ = -1;
};

}  // namespace tandrel::test
