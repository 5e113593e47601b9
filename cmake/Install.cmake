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
# Their paths are relative to where they are installed, whatever the prefix, unless the library
# folder is a fixed location.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TANDREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(TANDREL_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(TANDREL_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(TANDREL_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file(${_pk}/tandrel.pc.in ${_gen}/tandrel.pc @ONLY)
configure_file(${_pk}/tandrel-c.pc.in ${_gen}/tandrel-c.pc @ONLY)
install(FILES ${_gen}/tandrel.pc ${_gen}/tandrel-c.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_package_config_file(${_pk}/TandrelConfig.cmake.in ${_gen}/TandrelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tandrel
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${_gen}/TandrelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${_gen}/TandrelConfig.cmake ${_gen}/TandrelConfigVersion.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tandrel)

# The files below name the installed programs: written for the prefix of each install.
foreach(unit tandreld.socket tandreld.service)
  tandrel_install_configured(${_pk}/systemd/user/${unit}.in ${TANDREL_SYSTEMD_USER_UNIT_DIR} ${unit})
endforeach()
foreach(unit TandrelCorlithHelper.socket TandrelCorlithHelper.service halcyd.socket halcyd.service)
  tandrel_install_configured(${_pk}/systemd/system/${unit}.in ${TANDREL_SYSTEMD_SYSTEM_UNIT_DIR} ${unit})
endforeach()
install(FILES ${_pk}/tmpfiles.d/tandrel.conf DESTINATION ${TANDREL_TMPFILES_DIR})
install(FILES ${_pk}/sysusers.d/tandrel.conf DESTINATION ${TANDREL_SYSUSERS_DIR})
# Where the helper reads it: beside the library's installation (see InstallLocation).
tandrel_install_configured(${_pk}/entitlements.in ${CMAKE_INSTALL_SYSCONFDIR}/tandrel entitlements)
tandrel_install_configured(${_pk}/tandreld.service-description.in ${CMAKE_INSTALL_DATADIR}/tandrel/services
  com.quorvel.Feldric.tandreld.service)

# Tunnels need CAP_NET_ADMIN; the daemon holds it as a file capability. A staged install
# (DESTDIR, or not as root) leaves that to the package's own install step. With it, the loader
# ignores $ORIGIN and LD_LIBRARY_PATH for the daemon run by a user, and finds the library only
# where ldconfig registered it.
set(BINDIR ${CMAKE_INSTALL_BINDIR})
set(LIBDIR ${CMAKE_INSTALL_LIBDIR})
string(CONFIGURE [[
  get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(_daemon "@BINDIR@/tandreld")
  if(NOT IS_ABSOLUTE "${_daemon}")
    set(_daemon "${_prefix}/${_daemon}")
  endif()
  set(_library "@LIBDIR@/libTandrel.so.1")
  if(NOT IS_ABSOLUTE "${_library}")
    set(_library "${_prefix}/${_library}")
  endif()
  set(_staged "$ENV{DESTDIR}${_daemon}")
  find_program(_setcap setcap PATHS /usr/sbin /sbin)
  if(_setcap)
    execute_process(COMMAND ${_setcap} cap_net_admin+ep "${_staged}" RESULT_VARIABLE _r ERROR_VARIABLE _e)
  endif()
  if(NOT _setcap OR NOT _r EQUAL 0)
    message(WARNING "Could not give ${_staged} cap_net_admin (${_e}); run: setcap cap_net_admin+ep ${_staged}")
  elseif("$ENV{DESTDIR}" STREQUAL "")
    find_program(_ldconfig ldconfig PATHS /usr/sbin /sbin)
    if(_ldconfig)
      execute_process(COMMAND ${_ldconfig} -p OUTPUT_VARIABLE _known ERROR_QUIET)
    endif()
    string(FIND "${_known}" "=> ${_library}
" _at)
    if(_at EQUAL -1)
      get_filename_component(_libdir "${_library}" DIRECTORY)
      message(WARNING "${_daemon} holds cap_net_admin, so the loader finds its library only where ldconfig "
        "registered it: run ldconfig (first add ${_libdir} to /etc/ld.so.conf.d/ unless it is a system library folder)")
    endif()
  endif()
]] _set_capability @ONLY)
install(CODE "${_set_capability}")
