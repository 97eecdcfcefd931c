# What `cmake --install BUILD --prefix DIR [--strip]` puts in DIR:
#   lib/tavrel/tavrel.so   the plug-in a host loads (component "plugin")
#   bin/smdhost            the stand-in host runner and
#   lib/libsmdhost.so      the stand-in host library it links (component "runner"),
#   with it share/man/man1/smdhost.1, lib/systemd/system/smdhost@.service and
#   share/doc/tavrel/examples/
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

# With the runner: its man page, its systemd unit and the example
# configurations (share/doc/tavrel/examples, as Debian keeps examples). The
# unit and the examples name installed paths, so they are written when
# installing, for the prefix installed to (cmake/install_configured.cmake).
if(TARGET smdhost_runner)
  if(TAVREL_MAN_PAGE)
    install(FILES ${TAVREL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runner)
  endif()
  install(CODE "
    set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(STAGE_DIR \"${PROJECT_BINARY_DIR}/install-staged\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_configured.cmake\")
  " COMPONENT runner)
endif()
