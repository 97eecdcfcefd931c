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

# OpenSSL's libssl: HTTPS for the runner's exporter (Boost.Asio's ssl
# stream; Boost.Beast itself is header-only and comes with libboost-dev).
find_package(OpenSSL REQUIRED COMPONENTS SSL)
