#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tandrel {

// Keeps the process alive while held: after a clean-exit request the process ends as soon as
// no transaction is outstanding. Move-only; the count drops when the token is destroyed.
class Transaction {
public:
    explicit Transaction(std::string name);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const std::string& name() const { return name_; }

private:
    void release();
    std::string name_;
    std::size_t slot_ = 0;
    bool held_ = false;
};

namespace transactions {

std::size_t count();
std::vector<std::string> names();

// Ends the process (status 0) once the count is zero, or after `deadline` whatever is still
// held; one log line says which. Later requests change nothing.
void requestCleanExit(std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Tests replace how the process ends.
void setExitFunctionForTesting(std::function<void(int)> exitFunction);
void resetForTesting();

}  // namespace transactions
}  // namespace tandrel
