# Libraries the project builds against. On a cross build the armhf net-snmp
# headers come from the unpacked package named by TAVREL_SNMP_ROOT.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS date_time)

set(TAVREL_SNMP_ROOT "" CACHE PATH "Folder holding an unpacked libsnmp-dev (cross builds)")
if(TAVREL_SNMP_ROOT)
  set(_snmp_inc "${TAVREL_SNMP_ROOT}/usr/include")
  # The runtime file of libsnmp40 in the target's multiarch folder, which the
  # cross linker searches anyway: linked from the unpacked folder instead,
  # every binary would carry that folder as a build RPATH, which the install
  # step then fails to remove.
  find_library(TAVREL_NETSNMP_CROSS_LIBRARY NAMES libnetsnmp.so.40
    PATHS "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" NO_DEFAULT_PATH)
  set(_snmp_lib "${TAVREL_NETSNMP_CROSS_LIBRARY}")
  set(_snmp_hint "scripts/deps.sh armhf")
else()
  find_path(_snmp_inc net-snmp/net-snmp-config.h)
  find_library(NETSNMP_LIBRARY NAMES netsnmp)
  set(_snmp_lib "${NETSNMP_LIBRARY}")
  set(_snmp_hint "scripts/deps.sh demo")
endif()
if(NOT _snmp_lib OR NOT _snmp_inc OR NOT EXISTS "${_snmp_inc}/net-snmp/net-snmp-config.h")
  message(FATAL_ERROR "net-snmp not found: run ${_snmp_hint}")
endif()
add_library(netsnmp::netsnmp UNKNOWN IMPORTED)
set_target_properties(netsnmp::netsnmp PROPERTIES
  IMPORTED_LOCATION "${_snmp_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_snmp_inc}")

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)

# civetweb, the exporter's HTTP server, as an imported target of our own over
# its library and header. Debian 12 ships no civetweb.pc, and the CMake
# package of libcivetweb-dev also imports the server program /usr/bin/civetweb
# from the separate package civetweb, so find_package(civetweb) fails on a
# system that has only the library. Not finding it is not an error: the
# runner is then built without its exporter.
find_path(TAVREL_CIVETWEB_INCLUDE_DIR civetweb.h)
find_library(TAVREL_CIVETWEB_LIBRARY NAMES civetweb)
if(TAVREL_CIVETWEB_INCLUDE_DIR AND TAVREL_CIVETWEB_LIBRARY)
  add_library(tavrel::civetweb UNKNOWN IMPORTED)
  set_target_properties(tavrel::civetweb PROPERTIES
    IMPORTED_LOCATION "${TAVREL_CIVETWEB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVREL_CIVETWEB_INCLUDE_DIR}")
endif()
