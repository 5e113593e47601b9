// tandrel-defaults: reads, writes and deletes values in the user's settings suites while
// the daemon and clients run; they see a change at their next read.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/settings/SettingsSuite.hpp"
#include "platform/Data.hpp"

using namespace tandrel;

namespace {

// Status 2 marks a command line that cannot be used. A missing key or a failed write or delete
// gives 1, so scripts can tell the two apart.
int usage() {
    std::cerr << "usage: tandrel-defaults read <suite> [<key>]\n"
                 "       tandrel-defaults write <suite> <key> <type> <value>\n"
                 "       tandrel-defaults write <suite> <key> -array [<type> <value>]...\n"
                 "       tandrel-defaults delete <suite> <key>\n"
                 "types: -bool (true, false, YES, NO, 1, 0), -int, -float, -string, -data (hex)\n"
                 "suites: com.quorvel.tandrel, com.quorvel.feldric\n";
    return 2;
}

// An unknown type and a text that does not fit its type both give nullopt, so callers report them
// with the same message. "-array" is unknown here, which is why arrays cannot be nested.
std::optional<PlistValue> parseValue(const std::string& type, const std::string& text) {
    if (type == "-string") return PlistValue(text);
    if (type == "-bool") {
        if (text == "true" || text == "YES" || text == "yes" || text == "1") return PlistValue(true);
        if (text == "false" || text == "NO" || text == "no" || text == "0") return PlistValue(false);
        return std::nullopt;
    }
    if (type == "-int") {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must be one signed 64-bit number: "-12" passes, while "", "+12", "12x"
        // and "9223372036854775808" (one above the maximum) do not.
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return PlistValue(v);
    }
    if (type == "-float") {
        // strtod() skips leading spaces by itself, and for an empty text it stops at the
        // terminator, which the check below would accept as 0. Both are refused first.
        if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        // errno catches numbers out of range such as "1e999", and the test of end catches trailing
        // text such as "1.5x". "inf" and "nan" parse without an error, so they need the check of
        // their own.
        if (errno != 0 || *end != '\0' || !std::isfinite(v)) return std::nullopt;
        return PlistValue(v);
    }
    if (type == "-data") {
        auto bytes = hexDecoded(text);
        if (!bytes) return std::nullopt;
        return PlistValue(std::move(*bytes));
    }
    return std::nullopt;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Escaping the quote and the backslash keeps the end of a string clear: a"b is printed as
        // "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Strings inside a container are quoted, so that ["a, b"] and ["a", "b"] look different. With
// nested false a string is printed bare, ready for use in a script.
std::string describe(const PlistValue& v, bool nested) {
    if (const auto* b = v.get<bool>()) return *b ? "true" : "false";
    if (const auto* i = v.get<std::int64_t>()) return std::to_string(*i);
    if (const auto* u = v.get<std::uint64_t>()) return std::to_string(*u);
    if (const auto* d = v.get<double>()) {
        char buffer[64];
        // 17 significant digits are enough to read back exactly the same double, at the price of
        // output such as 0.10000000000000001 for 0.1.
        std::snprintf(buffer, sizeof buffer, "%.17g", *d);
        return buffer;
    }
    if (const auto* s = v.get<std::string>()) return nested ? quoted(*s) : *s;
    if (const auto* bytes = v.get<Bytes>()) return "<" + hexEncodedString(*bytes) + ">";
    if (const auto* a = v.get<PlistValue::Array>()) {
        std::string out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + describe((*a)[i], true);
        return out + "]";
    }
    if (const auto* dict = v.get<PlistValue::Dictionary>()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, e] : *dict) {
            out += (first ? "" : ", ") + quoted(k) + " = " + describe(e, true);
            first = false;
        }
        return out + "}";
    }
    return v.description();
}

int fail(const std::string& what, const Error& e) {
    std::cerr << "tandrel-defaults: " << what << ": " << e.description() << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return usage();
    const std::string& command = args[0];
    // The name becomes a file name, so a slash or a leading dot is refused: "../other" or an
    // absolute path would otherwise lead out of the settings directory.
    if (args[1].empty() || args[1].find('/') != std::string::npos || args[1][0] == '.') {
        std::cerr << "tandrel-defaults: invalid suite name\n";
        return 2;
    }
    SettingsSuite suite(SettingsSuite::settingsDirectory() / (args[1] + ".plist"));

    if (command == "read") {
        if (args.size() == 2) {
            // Values are shown as nested here, so a string appears in quotes, unlike in the read
            // of a single key below.
            for (const auto& [key, value] : suite.dictionary()) std::cout << key << " = " << describe(value, true) << "\n";
            return 0;
        }
        if (args.size() != 3) return usage();
        auto value = suite.object(args[2]);
        if (!value) {
            std::cerr << "tandrel-defaults: no value for " << args[2] << " in " << args[1] << "\n";
            return 1;
        }
        std::cout << describe(*value, false) << "\n";
        return 0;
    }
    if (command == "delete") {
        if (args.size() != 3) return usage();
        auto r = suite.remove(args[2]);
        return r ? 0 : fail("cannot delete " + args[2], r.error());
    }
    if (command == "write") {
        if (args.size() < 4) return usage();
        std::optional<PlistValue> value;
        if (args[3] == "-array") {
            // What follows -array must come in pairs of type and value. "-array -int 1 -string a"
            // makes 8 arguments, 4 of them after the fixed ones, so two elements; "-array" alone
            // writes an empty array.
            if ((args.size() - 4) % 2 != 0) return usage();
            PlistValue::Array array;
            for (std::size_t i = 4; i < args.size(); i += 2) {
                auto element = parseValue(args[i], args[i + 1]);
                // Nothing has been stored yet, so one bad element leaves the old value untouched.
                if (!element) {
                    std::cerr << "tandrel-defaults: not a " << args[i] << " value: " << args[i + 1] << "\n";
                    return 2;
                }
                array.push_back(std::move(*element));
            }
            value = PlistValue(std::move(array));
        } else {
            if (args.size() != 5) return usage();
            value = parseValue(args[3], args[4]);
            if (!value) {
                std::cerr << "tandrel-defaults: not a " << args[3] << " value: " << args[4] << "\n";
                return 2;
            }
        }
        // Both branches above either filled the value or returned, so it can be dereferenced here.
        auto r = suite.set(args[2], std::move(*value));
        return r ? 0 : fail("cannot write " + args[2], r.error());
    }
    return usage();
}
