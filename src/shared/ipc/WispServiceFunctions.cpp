/*
 * Exposes the process's service manager through C functions, checking pointers and labels before
 * passing them on. Failures come back as error numbers or null, or are ignored where the function
 * returns nothing.
 */
#include "shared/ipc/WispServiceFunctions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ipc/ServiceDirectory.hpp"
#include "platform/servicemanager/ServiceManager.hpp"

using tandrel::processServiceManager;

extern "C" void _tandrel_wisp_init_services(void) { processServiceManager()->initServices(); }

extern "C" void _tandrel_wisp_add_bundle(const char* bundlePath) {
    if (!bundlePath) return;
    processServiceManager()->addBundle(bundlePath);
}

extern "C" int _tandrel_launch_bootout_user_service(const char* label) {
    // A label that cannot name a service is refused here, before the service manager.
    if (!label || !tandrel::servicedir::isValidServiceName(label)) return EINVAL;
    return processServiceManager()->bootoutUserService(label);
}

extern "C" char* _tandrel_launch_version_for_user_service(const char* label) {
    // Null stands for a bad label, no known version or a failed allocation alike, so the caller
    // cannot tell them apart.
    if (!label || !tandrel::servicedir::isValidServiceName(label)) return nullptr;
    auto version = processServiceManager()->versionForUserService(label);
    if (!version) return nullptr;
    // Allocated with malloc so that C callers can release it with free. The extra byte holds the
    // terminator: a version of 5 characters takes 6 bytes.
    auto* copy = static_cast<char*>(std::malloc(version->size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, version->data(), version->size());
    copy[version->size()] = '\0';
    return copy;
}
