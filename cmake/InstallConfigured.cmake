# Run by `cmake --install` (see tandrel_install_configured): the folders under the prefix of this
# install, which `--prefix` may have changed since configuring (and may name relative to the
# current folder); absolute ones stay as named.
get_filename_component(_tandrel_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
foreach(_tandrel_dir BINDIR LIBEXECDIR LIBDIR DATADIR)
  if(IS_ABSOLUTE "${_tandrel_${_tandrel_dir}}")
    set(CMAKE_INSTALL_FULL_${_tandrel_dir} "${_tandrel_${_tandrel_dir}}")
  else()
    set(CMAKE_INSTALL_FULL_${_tandrel_dir} "${_tandrel_prefix}/${_tandrel_${_tandrel_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${_tandrel_destination}")
  set(_tandrel_full_destination "${_tandrel_destination}")
else()
  set(_tandrel_full_destination "${_tandrel_prefix}/${_tandrel_destination}")
endif()
# Two folders may hold files of the same name.
string(MAKE_C_IDENTIFIER "${_tandrel_destination}" _tandrel_subfolder)
set(_tandrel_staged "${_tandrel_stage}/${_tandrel_subfolder}/${_tandrel_name}")
configure_file("${_tandrel_template}" "${_tandrel_staged}" @ONLY)
# As install(FILES) does: under DESTDIR, and listed in the install manifest.
file(INSTALL "${_tandrel_staged}" DESTINATION "${_tandrel_full_destination}"
  FILE_PERMISSIONS ${_tandrel_permissions})
