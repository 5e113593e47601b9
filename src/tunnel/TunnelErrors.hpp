#pragma once

#include <optional>
#include <string>

#include "platform/Error.hpp"
#include "shared/errors/TandrelError.hpp"

namespace tandrel {

// The user-info key under which a tunnel error carries its detail text; the code and its fixed
// message stay as they are.
inline constexpr const char* kAttachedMessageKey = "AttachedMessage";

Error withDetail(const TandrelError& error, const std::string& detail, const std::optional<Error>& underlying = {});
std::optional<std::string> attachedMessage(const Error& error);
// Description, detail and the chain of underlying errors, for log lines.
std::string tunnelErrorText(const Error& error);

}  // namespace tandrel
