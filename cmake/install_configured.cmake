# Run by `cmake --install` (see Install.cmake): writes the files that name
# installed paths for the prefix actually installed to, then installs them.
#   the unit smdhost@.service   its ExecStart names BINDIR/smdhost
#   the examples                their "plugin" names LIBDIR/tavrel/tavrel.so
# Inputs: SOURCE_DIR, STAGE_DIR, BINDIR, LIBDIR, DOCDIR (relative to the
# prefix unless absolute), and CMAKE_INSTALL_PREFIX as cmake --install sets it.
foreach(_dir BINDIR LIBDIR DOCDIR)
  if(IS_ABSOLUTE "${${_dir}}")
    set(_full_${_dir} "${${_dir}}")
  else()
    set(_full_${_dir} "${CMAKE_INSTALL_PREFIX}/${${_dir}}")
  endif()
endforeach()

# A folder per destination, so that installs to two places do not meet.
string(MD5 _key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_stage "${STAGE_DIR}/${_key}")
file(REMOVE_RECURSE "${_stage}")
file(MAKE_DIRECTORY "${_stage}/systemd")

file(READ "${SOURCE_DIR}/packaging/systemd/smdhost@.service.in" _unit)
string(REPLACE "@SMDHOST@" "${_full_BINDIR}/smdhost" _unit "${_unit}")
file(WRITE "${_stage}/systemd/smdhost@.service" "${_unit}")
# systemd reads units from PREFIX/lib/systemd/system (/usr/lib/..., /usr/local/lib/...).
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES "${_stage}/systemd/smdhost@.service")

file(COPY "${SOURCE_DIR}/examples" DESTINATION "${_stage}")
file(GLOB _configs "${_stage}/examples/*.json")
foreach(_config ${_configs})
  file(READ "${_config}" _text)
  string(REGEX REPLACE "\"plugin\": \"[^\"]*\"" "\"plugin\": \"${_full_LIBDIR}/tavrel/tavrel.so\""
    _text "${_text}")
  file(WRITE "${_config}" "${_text}")
endforeach()
file(INSTALL DESTINATION "${_full_DOCDIR}" TYPE DIRECTORY FILES "${_stage}/examples")
file(REMOVE_RECURSE "${_stage}")
