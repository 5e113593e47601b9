#pragma once

#include "platform/log/Logger.hpp"

namespace tandrel {

// The log of the daemon's entry point, device manager and device objects.
inline const Logger& daemonLog() {
    static const Logger l(kLogSubsystem, "tandreld");
    return l;
}

}  // namespace tandrel
