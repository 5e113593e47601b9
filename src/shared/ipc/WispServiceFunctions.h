#pragma once

// The library's plain interface to the per-user service manager; usable by any program.
#ifdef __cplusplus
extern "C" {
#endif

// Prepares this process's use of the service manager.
void _tandrel_wisp_init_services(void);
// Registers the services embedded in the bundle at this file-system path.
void _tandrel_wisp_add_bundle(const char* bundlePath);
// Boots out (unloads) the current user's service with this label: 0 or a POSIX error number.
int _tandrel_launch_bootout_user_service(const char* label);
// The version of the current user's loaded service with this label, or NULL when none is
// loaded. The caller frees the string.
char* _tandrel_launch_version_for_user_service(const char* label);

#ifdef __cplusplus
}
#endif
