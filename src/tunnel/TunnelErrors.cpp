/*
 * Builds errors that carry a detail text in their user info under one shared key, and renders such
 * an error with its causes as a single line of text.
 */
#include "tunnel/TunnelErrors.hpp"

namespace tandrel {

Error withDetail(const TandrelError& error, const std::string& detail, const std::optional<Error>& underlying) {
    Error e = underlying ? Error(error.wrapping(*underlying)) : Error(error);
    e.setUserInfoValue(kAttachedMessageKey, PlistValue(detail));
    return e;
}

std::optional<std::string> attachedMessage(const Error& error) {
    auto v = error.userInfoValue(kAttachedMessageKey);
    if (!v) return std::nullopt;
    if (const auto* s = v->get<std::string>()) return *s;
    return std::nullopt;
}

std::string tunnelErrorText(const Error& error) {
    std::string text = error.domain() + " " + std::to_string(error.code()) + " \"" + error.description() + "\"";
    if (auto m = attachedMessage(error)) text += " (" + *m + ")";
    int depth = 0;
    // Stops after eight underlying errors, so a very long chain cannot grow the text without
    // bound; with the top error, at most nine are printed.
    for (auto u = error.underlying(); u && depth < 8; u = u->underlying(), ++depth) {
        text += "; underlying: " + u->domain() + " " + std::to_string(u->code()) + " \"" + u->description() + "\"";
        if (auto m = attachedMessage(*u)) text += " (" + *m + ")";
    }
    return text;
}

}  // namespace tandrel
