# What `cmake --install BUILD --prefix DIR [--strip]` puts in DIR:
#   lib/tavrel/tavrel.so   the plug-in a host loads (component "plugin")
#   bin/smdhost            the stand-in host runner and
#   lib/libsmdhost.so      the stand-in host library it links (component "runner"),
#   with it share/man/man1/smdhost.1, lib/systemd/system/smdhost@.service,
#   share/doc/tavrel/README.md and share/doc/tavrel/examples/ (with
#   systemd/credentials.conf, a drop-in for the SNMPv3 example)
# The plug-in alone: add --component plugin. The runner finds its library
# beside it through $ORIGIN, so DIR can be moved or copied as a whole.
# TAVREL_RUNNER_LIBDIR puts the runner's library elsewhere, such as the
# private folder lib/<multiarch>/smdhost of the Debian package (debian/rules).
include(GNUInstallDirs)
set(TAVREL_RUNNER_LIBDIR ${CMAKE_INSTALL_LIBDIR} CACHE STRING
  "Folder under the prefix for libsmdhost.so, the runner's own library")

install(TARGETS tavrel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tavrel COMPONENT plugin)

if(TARGET smdhost_runner)
  file(RELATIVE_PATH _tavrel_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${TAVREL_RUNNER_LIBDIR})
  set_target_properties(smdhost_runner PROPERTIES INSTALL_RPATH "$ORIGIN/${_tavrel_bin_to_lib}")
  install(TARGETS smdhost_runner smdhost
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runner
    LIBRARY DESTINATION ${TAVREL_RUNNER_LIBDIR} COMPONENT runner)
endif()

# With the runner: its man page, its systemd unit and the example
# configurations (share/doc/tavrel/examples, as Debian keeps examples). The
# unit and the examples name installed paths, so they are written when
# installing, for the prefix installed to (cmake/install_configured.cmake).
if(TARGET smdhost_runner)
  if(TAVREL_MAN_PAGE)
    install(FILES ${TAVREL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runner)
  endif()
  # The user manual, which the man page points to, and the commented drop-in
  # that hands the SNMPv3 example its passphrase files (LoadCredential=).
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runner)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/credentials.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd COMPONENT runner)
  install(CODE "
    set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(STAGE_DIR \"${PROJECT_BINARY_DIR}/install-staged\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_configured.cmake\")
  " COMPONENT runner)
endif()
