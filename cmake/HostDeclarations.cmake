# Which declarations of the host framework the plug-in is built against.
#
#   TAVREL_HOST_INCLUDE_DIR  folder(s) holding the host's headers; default:
#                            our own declarations in host/include
#   TAVREL_HOST_HEADER       the header the seam (host/seam/tavrel_host.h)
#                            includes: the SDK's own, or an adapter of the
#                            integrator's that includes it and adds aliases
#
# The target smd_host_headers carries both to everything that includes the
# seam: the plug-in, the data-device layer, the stand-in host and the tests.
set(TAVREL_HOST_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/host/include" CACHE STRING
  "Folder(s) with the host framework's headers the plug-in is built against")
set(TAVREL_HOST_HEADER "smd_device.h" CACHE STRING
  "Header (in TAVREL_HOST_INCLUDE_DIR) that declares the host framework, or an adapter for it")

# A relative folder is taken as relative to the source tree, so that a
# preset and a command line in the source tree mean the same folder.
set(_tavrel_host_dirs "")
foreach(_dir IN LISTS TAVREL_HOST_INCLUDE_DIR)
  get_filename_component(_dir "${_dir}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "TAVREL_HOST_INCLUDE_DIR: no folder ${_dir}")
  endif()
  list(APPEND _tavrel_host_dirs "${_dir}")
endforeach()
if(NOT _tavrel_host_dirs)
  message(FATAL_ERROR "TAVREL_HOST_INCLUDE_DIR is empty: name the folder of the host's headers")
endif()
set(_tavrel_host_header_found "")
foreach(_dir IN LISTS _tavrel_host_dirs)
  if(NOT _tavrel_host_header_found AND EXISTS "${_dir}/${TAVREL_HOST_HEADER}")
    set(_tavrel_host_header_found "${_dir}/${TAVREL_HOST_HEADER}")
  endif()
endforeach()
if(NOT _tavrel_host_header_found)
  message(FATAL_ERROR "TAVREL_HOST_HEADER: ${TAVREL_HOST_HEADER} is in none of "
    "TAVREL_HOST_INCLUDE_DIR (${_tavrel_host_dirs})")
endif()
set(TAVREL_HOST_INCLUDE_DIRS "${_tavrel_host_dirs}")
message(STATUS "tavrel: host declarations from ${_tavrel_host_header_found}")

add_library(smd_host_headers INTERFACE)
# The seam first: it is the only host header anything includes by name.
target_include_directories(smd_host_headers INTERFACE
  ${PROJECT_SOURCE_DIR}/host/seam ${TAVREL_HOST_INCLUDE_DIRS})
target_compile_definitions(smd_host_headers INTERFACE
  TAVREL_HOST_HEADER="${TAVREL_HOST_HEADER}")
target_link_libraries(smd_host_headers INTERFACE PkgConfig::JSONCPP Boost::headers)
