#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tandrel {

// Whether a user has finished the first-run setup. A desktop user on this system has always
// finished it; the simulator keeps it pending until told.
class FirstRunSetupState {
public:
    virtual ~FirstRunSetupState() = default;
    // Calls back (possibly more than once, from any thread) once the user has completed setup.
    virtual void whenSetupCompleted(uid_t user, std::function<void()> callback) = 0;

    static std::shared_ptr<FirstRunSetupState> current();
};

class CompletedFirstRunSetupState : public FirstRunSetupState {
public:
    void whenSetupCompleted(uid_t, std::function<void()> callback) override { callback(); }
};

class SimulatedFirstRunSetupState : public FirstRunSetupState {
public:
    void whenSetupCompleted(uid_t user, std::function<void()> callback) override;
    // Completes setup: every waiting callback runs, each once more per call.
    void complete();

private:
    std::mutex lock_;
    std::vector<std::function<void()>> waiting_;
    bool completed_ = false;
};

}  // namespace tandrel
