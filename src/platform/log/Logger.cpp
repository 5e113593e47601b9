/*
 * Renders a format string and its typed arguments into one message and delivers it. Logger::emit
 * drives the path: it renders once, hands the entry to the live captures under their lock, then
 * writes it either to the systemd journal or to standard error. The level threshold applies to
 * standard error alone. Standard error may be a size-limited file that is moved aside when full.
 * The choices of level, privacy and journal come from environment variables read once, at first
 * use, so a later change to them has no effect.
 */
#include "platform/log/Logger.hpp"

#include <systemd/sd-journal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/NoDestructor.hpp"

namespace tandrel {

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::defaultLevel: return "default";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "default";
}

namespace {

// One parsed conversion. `%{public, errno}-5d` gives isPublic, kindAnnotation "errno", flags "-",
// width "5" and conversion 'd'. Width and precision stay text because formatNumber pastes them
// into a new printf format.
struct Directive {
    bool isPublic = false;
    bool isPrivate = false;
    std::string kindAnnotation;  // bool, BOOL, errno, ...
    std::string flags;
    std::string width;
    std::string precision;
    char conversion = 0;
};

bool isTextConversion(char c) { return c == 's' || c == '@' || c == 'S'; }

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Builds a fresh printf format whose length modifier matches the 64-bit value actually passed; the
// caller's own modifiers were skipped in parsing. `%-8x` becomes "%-8" plus PRIx64. The argument
// must not be a text, which renderOne sees to. Output beyond 127 characters is cut.
std::string formatNumber(const Directive& directive, const LogArg& arg) {
    std::string f = "%" + directive.flags + directive.width + (directive.precision.empty() ? "" : "." + directive.precision);
    char buf[128];
    char c = directive.conversion;
    if (c == 'c') {
        int ch = arg.kind == LogArg::Kind::unsignedInt ? static_cast<int>(arg.u) : static_cast<int>(arg.i);
        std::snprintf(buf, sizeof buf, (f + "c").c_str(), ch);
        return buf;
    }
    if (c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A') {
        double v = arg.kind == LogArg::Kind::real ? arg.d
                 : arg.kind == LogArg::Kind::signedInt ? static_cast<double>(arg.i)
                                                       : static_cast<double>(arg.u);
        std::snprintf(buf, sizeof buf, (f + c).c_str(), v);
        return buf;
    }
    if (c == 'p') {
        // Flags, width and precision are ignored here: a pointer is plain hexadecimal after "0x".
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, arg.kind == LogArg::Kind::signedInt ? static_cast<std::uint64_t>(arg.i) : arg.u);
        return buf;
    }
    bool unsignedConv = c == 'u' || c == 'x' || c == 'X' || c == 'o';
    if (unsignedConv) {
        // A negative signed value wraps at 64 bits, so -1 under `%u` prints 18446744073709551615.
        std::uint64_t v = arg.kind == LogArg::Kind::unsignedInt ? arg.u
                        : arg.kind == LogArg::Kind::signedInt ? static_cast<std::uint64_t>(arg.i)
                                                              : static_cast<std::uint64_t>(arg.d);
        std::string conv = c == 'u' ? PRIu64 : c == 'x' ? PRIx64 : c == 'X' ? PRIX64 : PRIo64;
        std::snprintf(buf, sizeof buf, (f + conv).c_str(), v);
        return buf;
    }
    // An unsigned value keeps its unsigned format even under `%d`, so one above the signed maximum
    // does not turn negative.
    if (arg.kind == LogArg::Kind::unsignedInt) {
        std::snprintf(buf, sizeof buf, (f + PRIu64).c_str(), arg.u);
        return buf;
    }
    // A real under an integer conversion loses its fraction: 2.9 prints as 2.
    std::int64_t v = arg.kind == LogArg::Kind::signedInt ? arg.i : static_cast<std::int64_t>(arg.d);
    std::snprintf(buf, sizeof buf, (f + PRId64).c_str(), v);
    return buf;
}

// The annotation is tried before the conversion, so `%{bool}d` with 1 gives "true", not "1". What
// the argument really holds wins over what the conversion letter claims, so a mismatch still
// prints something.
std::string renderOne(const Directive& directive, const LogArg& arg) {
    if (arg.kind == LogArg::Kind::missing) return "<missing>";
    const std::string& k = directive.kindAnnotation;
    bool numeric = arg.kind != LogArg::Kind::text;
    if (k == "bool" || k == "BOOL") {
        bool v = arg.kind == LogArg::Kind::signedInt ? arg.i != 0
               : arg.kind == LogArg::Kind::unsignedInt ? arg.u != 0
               : arg.kind == LogArg::Kind::real ? arg.d != 0
                                                : !arg.s.empty();
        if (k == "bool") return v ? "true" : "false";
        return v ? "YES" : "NO";
    }
    // With 2, this gives "[2: No such file or directory]" on Linux in the C locale. A text
    // argument falls through to the ordinary rendering.
    if (k == "errno" && numeric) {
        int n = static_cast<int>(arg.kind == LogArg::Kind::unsignedInt ? arg.u : arg.i);
        return "[" + std::to_string(n) + ": " + std::strerror(n) + "]";
    }
    if (isTextConversion(directive.conversion)) {
        if (!numeric) {
            if (directive.precision.empty()) return arg.s;
            // Precision counts bytes, not characters: `%.3s` of "abcdef" is "abc". Width and flags
            // have no effect on texts.
            auto n = static_cast<std::size_t>(std::strtoul(directive.precision.c_str(), nullptr, 10));
            return arg.s.substr(0, n);
        }
        // A number under a text conversion is printed as a plain decimal; a new directive drops
        // the flags, width and precision meant for a text.
        Directive plain;
        plain.conversion = 'd';
        return formatNumber(plain, arg);
    }
    if (!numeric) return arg.s;  // a text where a number was expected: show the text
    return formatNumber(directive, arg);
}

}  // namespace

// Walks the format once. Each recognised conversion takes the next argument, even when it prints
// as private; `%%`, malformed and unknown directives take none. Surplus arguments are ignored, and
// absent ones print as "<missing>".
std::string renderLogMessage(std::string_view fmt, const std::vector<LogArg>& args, bool showPrivate) {
    std::string out;
    out.reserve(fmt.size() + 32);
    std::size_t argIndex = 0;
    std::size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t start = i++;
        if (i < fmt.size() && fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Directive directive;
        if (i < fmt.size() && fmt[i] == '{') {
            auto close = fmt.find('}', i);
            if (close == std::string_view::npos) {  // unterminated annotation: print as is
                out.append(fmt.substr(start));
                break;
            }
            std::string_view ann = fmt.substr(i + 1, close - i - 1);
            std::size_t p = 0;
            // The `<=` lets an empty annotation or a trailing comma end normally: for "public,"
            // the second round starts at 7, the size, finds no comma, yields an empty word and
            // stops.
            while (p <= ann.size()) {
                auto comma = ann.find(',', p);
                std::string word = trim(ann.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
                if (word == "public") directive.isPublic = true;
                else if (word == "private" || word == "sensitive") directive.isPrivate = true;
                else if (!word.empty() && directive.kindAnnotation.empty()) directive.kindAnnotation = word;
                if (comma == std::string_view::npos) break;
                p = comma + 1;
            }
            i = close + 1;
        }
        while (i < fmt.size() && std::strchr("-+ #0'", fmt[i])) directive.flags += fmt[i++];
        while (i < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '*')) directive.width += fmt[i++];
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            while (i < fmt.size() && (std::isdigit(static_cast<unsigned char>(fmt[i])) || fmt[i] == '*')) directive.precision += fmt[i++];
        }
        directive.flags.erase(std::remove(directive.flags.begin(), directive.flags.end(), '\''), directive.flags.end());
        // A `*` takes no argument here, unlike in printf, so callers must not pass one for it. It
        // is cleared because snprintf would otherwise read an int that was never given.
        if (directive.width.find('*') != std::string::npos) directive.width.clear();
        if (directive.precision.find('*') != std::string::npos) directive.precision.clear();
        while (i < fmt.size() && std::strchr("hlqjztL", fmt[i])) ++i;
        // The format ended inside a directive: what there is of it is printed unchanged.
        if (i >= fmt.size()) {
            out.append(fmt.substr(start));
            break;
        }
        directive.conversion = fmt[i++];
        // Only listed letters can reach snprintf. `%n`, which makes printf write to memory, is not
        // among them and is printed as text.
        if (!std::strchr("diuxXocsS@pfFeEgGaA", directive.conversion)) {  // unknown conversion: print as is
            out.append(fmt.substr(start, i - start));
            continue;
        }
        const LogArg missing;
        const LogArg& arg = argIndex < args.size() ? args[argIndex] : missing;
        ++argIndex;
        // Texts and objects are private by default, scalars public; an explicit mark wins.
        bool isPrivate = directive.isPrivate || (!directive.isPublic && isTextConversion(directive.conversion) && directive.kindAnnotation.empty());
        // An absent argument has nothing to hide, so "<missing>" shows even where the directive is
        // private.
        if (isPrivate && !showPrivate && arg.kind != LogArg::Kind::missing) {
            out += "<private>";
            continue;
        }
        out += renderOne(directive, arg);
    }
    return out;
}

namespace {

using Sink = std::function<void(const LogEntry&)>;

// The lock guards both the list and nextId. Ids are not reused, so a capture can find and remove
// exactly its own sink.
struct Sinks {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, Sink>> sinks;
    std::uint64_t nextId = 1;
};

// Live captures; read without the lock on every log call.
std::atomic<int> liveSinks{0};

// Built on first use, so a log call made during another file's static initialization finds it
// ready.
Sinks& sinks() {
    static NoDestructor<Sinks> s;
    return *s;
}

// Returns one shared copy for equal texts. Nothing is ever erased and set nodes do not move, so a
// Logger can keep the bare pointer. The set grows with each distinct name, so names should come
// from a small fixed group.
const std::string* intern(std::string text) {
    static NoDestructor<std::mutex> lock;
    static NoDestructor<std::set<std::string>> names;
    std::lock_guard<std::mutex> g(*lock);
    return &*names->insert(std::move(text)).first;
}

bool showPrivateArguments() {
    static const bool v = [] {
        const char* e = std::getenv("TANDREL_LOG_PRIVATE");
        return e && std::strcmp(e, "1") == 0;
    }();
    return v;
}

// An unset or unrecognised value gives the default level.
LogLevel stderrThreshold() {
    static const LogLevel v = [] {
        const char* e = std::getenv("TANDREL_LOG_LEVEL");
        if (!e) return LogLevel::defaultLevel;
        std::string s(e);
        if (s == "debug") return LogLevel::debug;
        if (s == "info") return LogLevel::info;
        if (s == "error") return LogLevel::error;
        if (s == "fault") return LogLevel::fault;
        return LogLevel::defaultLevel;
    }();
    return v;
}

// The journal counts as present when its socket exists at the first check; TANDREL_LOG_STDERR=1
// overrides that.
bool useJournal() {
    static const bool v = [] {
        const char* e = std::getenv("TANDREL_LOG_STDERR");
        if (e && std::strcmp(e, "1") == 0) return false;
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0;
    }();
    return v;
}

// Standard error is the file TANDREL_LOG_FILE names: lines are counted, and once the file is
// full it is moved aside and standard error begins a new one.
class LogFile {
public:
    // Null when no file is named or it cannot be opened. The first call decides for the whole
    // process and, on success, has already redirected standard error to the file.
    static LogFile* get() {
        static NoDestructor<std::unique_ptr<LogFile>> file([]() -> std::unique_ptr<LogFile> {
            const char* path = std::getenv(kLogFileVariable);
            if (!path || !*path) return nullptr;
            auto file = std::make_unique<LogFile>(path);
            return file->reopen(0) ? std::move(file) : nullptr;
        }());
        return file->get();
    }

    explicit LogFile(std::string path) : path_(std::move(path)) {}

    void write(const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        // If reopening fails, standard error still points where it did and the line is written
        // there; size_ is unchanged, so the next line tries again.
        if (size_ + line.size() > kLogFileLimit) reopen(line.size());
        auto n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n > 0) size_ += static_cast<std::size_t>(n);
    }

private:
    // Points standard error at the file, after moving it aside when it has no room.
    bool reopen(std::size_t room) {
        // The opened descriptor is close-on-exec, but the copy dup2 puts on standard error is not,
        // so programs started later inherit the file.
        int fd = openLogFile(path_, room);
        if (fd < 0) return false;
        struct stat st {};
        // The file is appended to, so counting starts from what it already holds.
        size_ = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        return true;
    }

    const std::string path_;
    std::mutex lock_;
    std::size_t size_ = 0;
};

// These are the syslog priorities the journal expects, where a lower number is more severe: 7
// debug, 6 info, 5 notice, 3 error, 2 critical.
int journalPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::defaultLevel: return 5;
    case LogLevel::error: return 3;
    case LogLevel::fault: return 2;
    }
    return 5;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(intern(std::move(subsystem))), category_(intern(std::move(category))) {}

// A cheap test before any formatting. One live capture enables every level, which is why emit
// checks the threshold again before standard error. The relaxed load suffices because the sink
// list itself is read under its lock.
bool Logger::isEnabled(LogLevel level) {
    return liveSinks.load(std::memory_order_relaxed) > 0 || useJournal() || level >= stderrThreshold();
}

void Logger::emit(LogLevel level, std::string_view fmt, const std::vector<LogArg>& args) const {
    if (faultsOnly_ && level != LogLevel::fault) return;
    LogEntry entry{*subsystem_, *category_, level, renderLogMessage(fmt, args, showPrivateArguments())};
    {
        // Sinks run with this lock held, so a capture's observer must not log, nor create or
        // destroy a capture: the mutex is not recursive and the thread would block on itself.
        std::lock_guard<std::mutex> g(sinks().lock);
        for (auto& [id, sink] : sinks().sinks) sink(entry);
    }
    if (useJournal()) {
        // The message goes through "%s", so a percent sign in it is not read as a format.
        sd_journal_send("MESSAGE=%s", entry.message.c_str(), "PRIORITY=%d", journalPriority(level),
                        "TANDREL_SUBSYSTEM=%s", subsystem_->c_str(), "TANDREL_CATEGORY=%s", category_->c_str(),
                        nullptr);
        return;
    }
    if (level < stderrThreshold()) return;
    // One write per line keeps lines of concurrent threads and processes whole.
    std::string line = "[" + *category_ + "] " + logLevelName(level) + ": " + entry.message + "\n";
    if (auto* file = LogFile::get()) return file->write(line);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

struct LogCapture::State {
    mutable std::mutex lock;
    std::vector<LogEntry> entries;
    std::uint64_t id = 0;
};

LogCapture::LogCapture() : LogCapture(nullptr) {}

// The observer runs after the state's lock is released, so it may call entries() or count(). The
// sink holds the state weakly and therefore does not keep it alive.
LogCapture::LogCapture(std::function<void(const LogEntry&)> observer) : state_(std::make_shared<State>()) {
    std::lock_guard<std::mutex> g(sinks().lock);
    state_->id = sinks().nextId++;
    std::weak_ptr<State> weak = state_;
    sinks().sinks.emplace_back(state_->id, [weak, observer = std::move(observer)](const LogEntry& e) {
        if (auto s = weak.lock()) {
            {
                std::lock_guard<std::mutex> g2(s->lock);
                s->entries.push_back(e);
            }
            if (observer) observer(e);
        }
    });
    liveSinks.fetch_add(1);
}

// Taking the sinks lock waits for an emit that is calling sinks, so once this returns the observer
// is not called again.
LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> g(sinks().lock);
    auto& v = sinks().sinks;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.first == state_->id; }), v.end());
    liveSinks.fetch_sub(1);
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->entries;
}

// Counts entries, not occurrences: a message holding the part twice counts once, and an empty part
// matches every entry.
std::size_t LogCapture::count(std::string_view part) const {
    std::lock_guard<std::mutex> g(state_->lock);
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
        [&](const LogEntry& e) { return e.message.find(part) != std::string::npos; }));
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->entries.clear();
}

// Returns a descriptor the caller owns, or a negative value on failure. Room is at least 1, so
// even with 0 a file exactly at the limit is moved, while one a byte shorter is kept. The rename
// replaces the previous ".1", so one old file remains. O_APPEND puts each write at the end when
// several processes share the file; O_NOFOLLOW refuses a symbolic link as the last path component.
int openLogFile(const std::string& path, std::size_t room) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) + std::max<std::size_t>(room, 1) > kLogFileLimit) {
        const std::string previous = path + ".1";
        ::rename(path.c_str(), previous.c_str());
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::vector<std::string> environmentWithLogFile(const std::string& path) {
    const std::string assignment = std::string(kLogFileVariable) + "=";
    std::vector<std::string> environment;
    // Any earlier assignment is dropped, so the variable appears once. The "=" in the prefix
    // spares variables whose names merely begin the same way.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind(assignment, 0) != 0) environment.emplace_back(*e);
    environment.push_back(assignment + path);
    return environment;
}

void standardErrorToLogFile() {
    // This call does the redirection itself when the file can be opened; the rest handles a
    // failure.
    if (LogFile::get()) return;
    const char* path = std::getenv(kLogFileVariable);
    if (!path || !*path) return;
    // A started service whose file cannot be opened: standard error is still its starter's
    // pipe, which must not stay open once it serves (the starter waits for its end).
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

void bugStop(const Logger& logger, std::string_view message) {
    // The library stops client programs too: the line names the process that hit the fault.
    std::string text = "BUG in " + std::string(program_invocation_short_name) + ": " + std::string(message);
    // Marked public because a text would otherwise print as "<private>".
    logger.fault("%{public}s", text);
    // Also on stderr: a death test or a person must see why the process stopped.
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace tandrel
