# What `cmake --install BUILD --prefix DIR [--strip]` puts in DIR:
#   lib/tavrel/tavrel.so   the plug-in a host loads (component "plugin")
#   bin/smdhost            the stand-in host runner and
#   lib/libsmdhost.so      the stand-in host library it links (component "runner")
# The plug-in alone: add --component plugin. The runner finds its library
# beside it through $ORIGIN, so DIR can be moved or copied as a whole.
include(GNUInstallDirs)

install(TARGETS tavrel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tavrel COMPONENT plugin)

if(TARGET smdhost_runner)
  file(RELATIVE_PATH _tavrel_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(smdhost_runner PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavrel_bin_to_lib}")
  install(TARGETS smdhost_runner smdhost
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runner
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runner)
endif()
