# Where `cmake --install` puts the package's files. A relative folder lies under the install
# prefix, which `cmake --install --prefix` may change after configuring; an absolute one is a
# system location a packager names, e.g.
#   -DTANDREL_SYSTEMD_SYSTEM_UNIT_DIR=$(pkg-config --variable=systemdsystemunitdir systemd)
#   -DCMAKE_INSTALL_SYSCONFDIR=/etc
# The configuration folder is ${CMAKE_INSTALL_SYSCONFDIR}/tandrel.
set(TANDREL_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING "Folder of the systemd user units")
set(TANDREL_SYSTEMD_SYSTEM_UNIT_DIR lib/systemd/system CACHE STRING "Folder of the systemd system units")
set(TANDREL_TMPFILES_DIR lib/tmpfiles.d CACHE STRING "Folder of the tmpfiles.d configuration")
set(TANDREL_SYSUSERS_DIR lib/sysusers.d CACHE STRING "Folder of the sysusers.d configuration")

# The folder under the configured prefix; GNUInstallDirs' own full paths also move some
# folders of /usr to /, which an install (relative to the prefix) does not.
function(tandrel_full_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The library finds its data and configuration from its own folder when it runs from an
# installation, so one installed under another prefix still finds its own files: the path from
# the library's folder, when both lie under the prefix; empty when one is a fixed location.
function(tandrel_path_from_libdir out dir)
  if(IS_ABSOLUTE "${dir}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(${out} "" PARENT_SCOPE)
  else()
    file(RELATIVE_PATH rel "/prefix/${CMAKE_INSTALL_LIBDIR}" "/prefix/${dir}")
    set(${out} "${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Installed programs find the library of their installation, wherever it is. The loader ignores
# $ORIGIN for a program with a file capability (tandreld) outside the system's folders: that one
# finds it through the loader's configuration (ldconfig), as the install step says.
if(NOT DEFINED CMAKE_INSTALL_RPATH)
  set(CMAKE_INSTALL_RPATH "")
  foreach(dir "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBEXECDIR}")
    if(IS_ABSOLUTE "${dir}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
      continue()
    endif()
    file(RELATIVE_PATH rel "/prefix/${dir}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    list(APPEND CMAKE_INSTALL_RPATH "$ORIGIN/${rel}")
  endforeach()
  list(REMOVE_DUPLICATES CMAKE_INSTALL_RPATH)
endif()

tandrel_full_install_dir(TANDREL_FULL_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tandrel_full_install_dir(TANDREL_FULL_DATADIR "${CMAKE_INSTALL_DATADIR}")
tandrel_full_install_dir(TANDREL_FULL_SYSCONFDIR "${CMAKE_INSTALL_SYSCONFDIR}")
tandrel_path_from_libdir(TANDREL_DATADIR_FROM_LIBDIR "${CMAKE_INSTALL_DATADIR}")
tandrel_path_from_libdir(TANDREL_SYSCONFDIR_FROM_LIBDIR "${CMAKE_INSTALL_SYSCONFDIR}")

# Installs <template> configured (@VAR@) as <destination>/<name>. Files that name installed
# programs are written when installing, for the prefix of that install: the templates see
# CMAKE_INSTALL_FULL_BINDIR, _LIBEXECDIR, _LIBDIR and _DATADIR under it, PROJECT_VERSION and
# the VARS given as NAME=value.
function(tandrel_install_configured template destination name)
  cmake_parse_arguments(C "" "" "PERMISSIONS;VARS" ${ARGN})
  if(NOT C_PERMISSIONS)
    set(C_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  set(code "")
  foreach(dir BINDIR LIBEXECDIR LIBDIR DATADIR)
    string(APPEND code "set(_tandrel_${dir} [==[${CMAKE_INSTALL_${dir}}]==])\n")
  endforeach()
  foreach(var IN LISTS C_VARS)
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$" ok "${var}")
    if(NOT ok)
      message(FATAL_ERROR "tandrel_install_configured: VARS takes NAME=value, not ${var}")
    endif()
    string(APPEND code "set(${CMAKE_MATCH_1} [==[${CMAKE_MATCH_2}]==])\n")
  endforeach()
  string(APPEND code "set(PROJECT_VERSION [==[${PROJECT_VERSION}]==])
set(_tandrel_template [==[${template}]==])
set(_tandrel_destination [==[${destination}]==])
set(_tandrel_name [==[${name}]==])
set(_tandrel_permissions ${C_PERMISSIONS})
set(_tandrel_stage [==[${CMAKE_BINARY_DIR}/generated/install]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/InstallConfigured.cmake]==])
")
  install(CODE "${code}")
endfunction()
