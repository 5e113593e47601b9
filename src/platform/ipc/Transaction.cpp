/*
 * Keeps a process-wide table of outstanding transactions and ends the process once an exit was
 * requested and the table is empty, or when the deadline passes. Constructing a Transaction adds
 * an entry; release(), which the destructor and move assignment also run, takes it out. After
 * requestCleanExit() sets exitRequested, either the release() that empties the table or the
 * deadline timer calls exitNow(). One mutex guards the table and the flags, and transactions begun
 * after the request are still accepted and delay the exit too.
 */
#include "platform/NoDestructor.hpp"
#include "platform/ipc/Transaction.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/log/Logger.hpp"

namespace tandrel {

namespace {

const Logger& log() {
    static const Logger l(kLogSubsystem, "transactions");
    return l;
}

struct Registry {
    std::mutex lock;
    // Keyed by slot, so transactions with equal names count separately: slots 1 and 2 may both be
    // "sync", and releasing slot 1 leaves the other outstanding.
    std::map<std::size_t, std::string> held;
    std::size_t nextSlot = 1;
    bool exitRequested = false;
    bool exiting = false;
    TimerPtr deadlineTimer;
    std::function<void(int)> exitFunction;
};

Registry& registry() {
    static NoDestructor<Registry> r;
    return *r;
}

// Call with g holding r.lock. The exiting flag lets one caller through; it unlocks before running
// the exit function, so that function may call back into the registry without deadlock.
void exitNow(Registry& r, std::unique_lock<std::mutex>& g, bool idle) {
    if (r.exiting) return;
    r.exiting = true;
    if (idle) {
        log().log("No transaction outstanding after the exit request; exiting");
    } else {
        std::string list;
        for (const auto& [slot, name] : r.held) list += (list.empty() ? "" : ", ") + name;
        log().error("Exiting with %zu transactions still outstanding at the deadline: %{public}s", r.held.size(), list);
    }
    if (r.deadlineTimer) r.deadlineTimer->cancel();
    auto fn = r.exitFunction;
    g.unlock();
    if (fn) fn(0);
    else ::_exit(0);  // other threads keep running; static destructors must not race them
}

}  // namespace

Transaction::Transaction(std::string name) : name_(std::move(name)) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    slot_ = r.nextSlot++;
    r.held.emplace(slot_, name_);
    held_ = true;
}

Transaction::~Transaction() { release(); }

// The entry stays in the table under the same slot, so the count does not dip during a move and no
// exit can start between the two owners.
Transaction::Transaction(Transaction&& other) noexcept
    : name_(std::move(other.name_)), slot_(other.slot_), held_(std::exchange(other.held_, false)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        release();
        name_ = std::move(other.name_);
        slot_ = other.slot_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void Transaction::release() {
    if (!held_) return;
    held_ = false;
    auto& r = registry();
    std::unique_lock<std::mutex> g(r.lock);
    r.held.erase(slot_);
    if (r.exitRequested && r.held.empty()) exitNow(r, g, true);
}

namespace transactions {

std::size_t count() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.held.size();
}

std::vector<std::string> names() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<std::string> out;
    for (const auto& [slot, name] : r.held) out.push_back(name);
    return out;
}

void requestCleanExit(std::chrono::milliseconds deadline) {
    auto& r = registry();
    std::unique_lock<std::mutex> g(r.lock);
    // A repeated request changes nothing: the first deadline stands.
    if (r.exitRequested) return;
    r.exitRequested = true;
    if (r.held.empty()) {
        exitNow(r, g, true);
        return;
    }
    log().info("Exit requested; waiting for %zu transactions", r.held.size());
    static NoDestructor<QueuePtr> q(SerialQueue::create("com.quorvel.dt.tandrel.transactions"));
    r.deadlineTimer = (*q)->after(deadline, [] {
        auto& reg = registry();
        std::unique_lock<std::mutex> lg(reg.lock);
        if (!reg.exiting) exitNow(reg, lg, reg.held.empty());
    });
}

void setExitFunctionForTesting(std::function<void(int)> exitFunction) {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.exitFunction = std::move(exitFunction);
}

void resetForTesting() {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Held transactions and the exit function are left as they are.
    r.exitRequested = false;
    r.exiting = false;
    if (r.deadlineTimer) r.deadlineTimer->cancel();
    r.deadlineTimer = nullptr;
}

}  // namespace transactions
}  // namespace tandrel
