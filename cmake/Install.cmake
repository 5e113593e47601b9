# What `cmake --install` puts beside the programs: the library's public headers, pkg-config and CMake
# package files, the systemd units, the protected root, the entitlement allow-list and the
# description that lets clients start the daemon without systemd.

include(CMakePackageConfigHelpers)

set(_pk ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/generated/packaging)

# Only the public interface: the facades, their value types, the key constants and the C
# header. The library's own headers stay in the source tree.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/tandrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# tandrel for C++ programs (its flags carry the standard the headers need), tandrel-c for C ones.
configure_file(${_pk}/tandrel.pc.in ${_gen}/tandrel.pc @ONLY)
configure_file(${_pk}/tandrel-c.pc.in ${_gen}/tandrel-c.pc @ONLY)
install(FILES ${_gen}/tandrel.pc ${_gen}/tandrel-c.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_package_config_file(${_pk}/TandrelConfig.cmake.in ${_gen}/TandrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tandrel
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${_gen}/TandrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${_gen}/TandrelConfig.cmake ${_gen}/TandrelConfigVersion.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tandrel)

foreach(unit user/tandreld.socket user/tandreld.service system/TandrelCorlithHelper.socket system/TandrelCorlithHelper.service
    system/halcyd.socket system/halcyd.service)
  configure_file(${_pk}/systemd/${unit}.in ${_gen}/systemd/${unit} @ONLY)
endforeach()
install(FILES ${_gen}/systemd/user/tandreld.socket ${_gen}/systemd/user/tandreld.service
  DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/user)
install(FILES ${_gen}/systemd/system/TandrelCorlithHelper.socket ${_gen}/systemd/system/TandrelCorlithHelper.service
  ${_gen}/systemd/system/halcyd.socket ${_gen}/systemd/system/halcyd.service
  DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${_pk}/tmpfiles.d/tandrel.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)
install(FILES ${_pk}/sysusers.d/tandrel.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)

configure_file(${_pk}/entitlements.in ${_gen}/entitlements @ONLY)
# Where the helper reads it, whatever the prefix.
install(FILES ${_gen}/entitlements DESTINATION /etc/tandrel
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file(${_pk}/tandreld.service-description.in ${_gen}/com.quorvel.Feldric.tandreld.service @ONLY)
install(FILES ${_gen}/com.quorvel.Feldric.tandreld.service DESTINATION ${CMAKE_INSTALL_DATADIR}/tandrel/services)

# Tunnels need CAP_NET_ADMIN; the daemon holds it as a file capability. A staged install
# (DESTDIR, or not as root) leaves that to the package's own install step.
set(BINDIR ${CMAKE_INSTALL_BINDIR})
string(CONFIGURE [[
  set(_daemon "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@BINDIR@/tandreld")
  find_program(_setcap setcap PATHS /usr/sbin /sbin)
  if(_setcap)
    execute_process(COMMAND ${_setcap} cap_net_admin+ep "${_daemon}" RESULT_VARIABLE _r ERROR_VARIABLE _e)
  endif()
  if(NOT _setcap OR NOT _r EQUAL 0)
    message(WARNING "Could not give ${_daemon} cap_net_admin (${_e}); run: setcap cap_net_admin+ep ${_daemon}")
  endif()
]] _set_capability @ONLY)
install(CODE "${_set_capability}")
