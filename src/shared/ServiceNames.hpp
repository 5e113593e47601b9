#pragma once

namespace tandrel {

// Named local IPC services of the system.
struct MachServiceNames {
    static constexpr const char* corlithHelperService = "com.quorvel.dt.TandrelCorlithHelper";
};

// Device-side services reached over the remote IPC of cable-attached devices.
struct RemoteServiceNames {
    static constexpr const char* tunnelService = "com.quorvel.internal.dt.feldric.untrusted.tunnelservice";
    static constexpr const char* portcullService = "com.quorvel.dt.tandreldeviced.portcull";
    static constexpr const char* mirrowaveService = "com.quorvel.internal.mirrowave.FeldricProxy";
};

}  // namespace tandrel
