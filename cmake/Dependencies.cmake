# Libraries the project builds against. On a cross build the armhf net-snmp
# headers come from the unpacked package named by TAVREL_SNMP_ROOT.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS date_time)

set(TAVREL_SNMP_ROOT "" CACHE PATH "Folder holding an unpacked libsnmp-dev (cross builds)")
if(TAVREL_SNMP_ROOT)
  set(_snmp_inc "${TAVREL_SNMP_ROOT}/usr/include")
  find_library(NETSNMP_LIBRARY NAMES netsnmp libnetsnmp.so.40
    PATHS "${TAVREL_SNMP_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
          "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" NO_DEFAULT_PATH)
else()
  find_path(_snmp_inc net-snmp/net-snmp-config.h)
  find_library(NETSNMP_LIBRARY NAMES netsnmp)
endif()
if(NOT NETSNMP_LIBRARY OR NOT _snmp_inc)
  message(FATAL_ERROR "net-snmp not found: run scripts/deps.sh")
endif()
add_library(netsnmp::netsnmp UNKNOWN IMPORTED)
set_target_properties(netsnmp::netsnmp PROPERTIES
  IMPORTED_LOCATION "${NETSNMP_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${_snmp_inc}")

pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
