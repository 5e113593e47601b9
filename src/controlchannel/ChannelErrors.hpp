#pragma once

#include <optional>
#include <string>

#include "shared/errors/ControlChannelConnectionError.hpp"
#include "shared/errors/TandrelError.hpp"

// Short forms of the errors the control channel builds.
namespace tandrel::channelerrors {

using Code = ControlChannelConnectionError::Code;

// The channel's error with its message given whole.
ControlChannelConnectionError make(Code code, std::string message, const std::optional<Error>& underlying = std::nullopt);
// The message is the code's default text.
ControlChannelConnectionError withDefaultMessage(Code code, const std::optional<Error>& underlying = std::nullopt);
// The message is the code's default text, ": " and the context.
ControlChannelConnectionError withContext(Code code, const std::string& context,
                                          const std::optional<Error>& underlying = std::nullopt);

// A TandrelError carrying an extra text (as its failure reason) and an underlying error.
Error withText(const TandrelError& error, const std::string& text, const std::optional<Error>& underlying = std::nullopt);

}  // namespace tandrel::channelerrors
