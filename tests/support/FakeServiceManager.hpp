/*
 * Stands in for the service manager in tests and keeps its calls as text in the order they are
 * recorded. bootout and version record their call first and then count that same text, so the
 * test's function gets a call number per label that starts at 1. The lock covers the two lists and
 * is free while a test's function runs.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/servicemanager/ServiceManager.hpp"

namespace tandrel::test {

// A scripted service manager: each call is answered by a function the test sets and is
// recorded, with anything else the test records, in one event list.
class FakeServiceManager : public ServiceManager {
public:
    std::function<std::optional<std::string>(int call)> version = [](int) { return std::nullopt; };
    std::function<int(int call)> bootout = [](int) { return 0; };
    std::function<void()> onAddBundle = [] {};

    void initServices() override { record("init"); }
    void addBundle(const std::filesystem::path& bundle) override {
        record("add");
        {
            std::lock_guard<std::mutex> g(lock_);
            bundles_.push_back(bundle);
        }
        // Runs after the lock is released, so the function may call record() or bundles(), which
        // take the same non-recursive mutex.
        onAddBundle();
    }
    int bootoutUserService(const std::string& label) override {
        record("bootout " + label);
        // After bootouts of "a", "b" and "a" again, two events read "bootout a", so the last call
        // passes 2.
        return bootout(count("bootout " + label));
    }
    std::optional<std::string> versionForUserService(const std::string& label) override {
        record("version " + label);
        return version(count("version " + label));
    }

    void record(const std::string& event) {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<std::filesystem::path> bundles() const {
        std::lock_guard<std::mutex> g(lock_);
        return bundles_;
    }
    int count(const std::string& event) const {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto& e : events_) n += e == event;
        return n;
    }
    // This also restarts the call numbers at 1, as they are counted from events_.
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        events_.clear();
        bundles_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<std::filesystem::path> bundles_;
};

}  // namespace tandrel::test
