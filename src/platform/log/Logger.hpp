#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Error.hpp"

namespace tandrel {

enum class LogLevel { debug, info, defaultLevel, error, fault };

const char* logLevelName(LogLevel level);

// One argument of a log call, kept with its kind so the format string decides how it prints.
struct LogArg {
    enum class Kind { signedInt, unsignedInt, real, text, missing } kind = Kind::missing;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string s;

    LogArg() = default;
    template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
    LogArg(T v) : kind(Kind::signedInt), i(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_signed_v<T>, int> = 0>
    LogArg(T v) : kind(Kind::unsignedInt), u(v) {}
    template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
    LogArg(T v) : LogArg(static_cast<std::underlying_type_t<T>>(v)) {}
    LogArg(double v) : kind(Kind::real), d(v) {}
    LogArg(float v) : kind(Kind::real), d(v) {}
    LogArg(std::string v) : kind(Kind::text), s(std::move(v)) {}
    LogArg(std::string_view v) : kind(Kind::text), s(v) {}
    LogArg(const char* v) : kind(Kind::text), s(v ? v : "(null)") {}
    LogArg(const Error& e) : kind(Kind::text), s(e.description()) {}
};

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;  // as printed: private arguments already redacted
};

// Renders a printf-like format whose placeholders may carry a {public} or {private} mark, and
// %@ for an object's text. Strings and objects are private unless marked public; numbers are
// public unless marked private.
std::string renderLogMessage(std::string_view format, const std::vector<LogArg>& args, bool showPrivate);

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return *subsystem_; }
    const std::string& category() const { return *category_; }

    // The same subsystem and category, writing faults only: for an object whose lines a remote
    // peer could multiply once its peer's share of the log is spent.
    Logger faultsOnly() const {
        Logger muted = *this;
        muted.faultsOnly_ = true;
        return muted;
    }

    template <class... A> void debug(std::string_view fmt, const A&... a) const {
        if (writes(LogLevel::debug)) emit(LogLevel::debug, fmt, {LogArg(a)...});
    }
    template <class... A> void info(std::string_view fmt, const A&... a) const {
        if (writes(LogLevel::info)) emit(LogLevel::info, fmt, {LogArg(a)...});
    }
    template <class... A> void log(std::string_view fmt, const A&... a) const {
        if (writes(LogLevel::defaultLevel)) emit(LogLevel::defaultLevel, fmt, {LogArg(a)...});
    }
    template <class... A> void error(std::string_view fmt, const A&... a) const {
        if (writes(LogLevel::error)) emit(LogLevel::error, fmt, {LogArg(a)...});
    }
    template <class... A> void fault(std::string_view fmt, const A&... a) const {
        if (isEnabled(LogLevel::fault)) emit(LogLevel::fault, fmt, {LogArg(a)...});
    }

    void emit(LogLevel level, std::string_view fmt, const std::vector<LogArg>& args) const;
    // Whether a message of this level goes anywhere; nothing is copied or formatted otherwise.
    static bool isEnabled(LogLevel level);
    // Whether this logger writes a message of this level.
    bool writes(LogLevel level) const { return (!faultsOnly_ || level == LogLevel::fault) && isEnabled(level); }

private:
    // Interned, so a static Logger stays usable by pool threads while exit() runs.
    const std::string* subsystem_;
    const std::string* category_;
    bool faultsOnly_ = false;
};

inline constexpr const char* kLogSubsystem = "com.quorvel.dt.tandrel";

// Where nothing collects standard error (a service a client started), it is this file: lines
// that would go to standard error go there, and once it holds kLogFileLimit bytes it is moved
// to "<file>.1", replacing the one before, and begun again.
inline constexpr const char* kLogFileVariable = "TANDREL_LOG_FILE";
inline constexpr std::size_t kLogFileLimit = 4 * 1024 * 1024;
// Opens the file for appending, moving it aside first when it has no room for `room` more
// bytes; -1 when it cannot.
int openLogFile(const std::string& path, std::size_t room = 0);
// This process's environment with TANDREL_LOG_FILE naming the file, for a program started with
// that file as its standard output (and error, or from standardErrorToLogFile on).
std::vector<std::string> environmentWithLogFile(const std::string& path);
// Points standard error at the TANDREL_LOG_FILE file now, when there is one (at /dev/null when
// it names one that cannot be opened): a service that its starter hears on standard error until
// it serves calls it before it serves.
void standardErrorToLogFile();

// Captures every entry logged in this process while alive (tests).
class LogCapture {
public:
    LogCapture();
    // observer also sees each entry, on the thread that logs it and before that thread goes on:
    // a test can act at a point its subject names in the log. It must not log itself.
    explicit LogCapture(std::function<void(const LogEntry&)> observer);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    bool contains(std::string_view messagePart) const;
    std::size_t count(std::string_view messagePart) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Internal misuse and broken invariants stop the process after one fault-level line.
[[noreturn]] void bugStop(const Logger& logger, std::string_view message);

}  // namespace tandrel

#define TANDREL_BUG(logger, message) ::tandrel::bugStop((logger), (message))
