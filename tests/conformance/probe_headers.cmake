# Compiles the host conformance check, and builds and runs the vtable slot
# probe, against a header set made from our declarations by one change, and
# checks that the outcome and the message are the ones expected. Run by
# ctest as: cmake -D<name>=<value>... -P probe_headers.cmake
#
#   KIND        wrong-type | swapped | base-order | adapter
#   CXX         the compiler the project builds with; EMULATOR runs what it
#               makes (lists in this script are separated by "|")
#   HOST_HEADER our declarations (host/include/smd_device.h)
#   SEAM_DIR, CONFORMANCE, SLOT_DIR, ADAPTER_DIR  sources of the check, probe
#               and adapter
#   INCLUDES, IMPLICIT  include folders of jsoncpp and Boost; those the
#               compiler searches anyway are left out
#   WORK        folder for the generated headers and the probe
cmake_minimum_required(VERSION 3.18)
foreach(var KIND CXX HOST_HEADER SEAM_DIR CONFORMANCE SLOT_DIR ADAPTER_DIR WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "probe_headers.cmake: ${var} not given")
  endif()
endforeach()
string(REPLACE "|" ";" CXX "${CXX}")
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
string(REPLACE "|" ";" INCLUDES "${INCLUDES}")
string(REPLACE "|" ";" IMPLICIT "${IMPLICIT}")
set(lib_includes "")
foreach(dir IN LISTS INCLUDES)
  if(dir AND NOT dir IN_LIST IMPLICIT)
    list(APPEND lib_includes "-I${dir}")
  endif()
endforeach()

file(READ "${HOST_HEADER}" ours)
# The header set: ours with changes, given as pairs of texts (from, to;
# neither may hold a semicolon: write @SEMI@ for one in "to"). Each must
# apply, or the set would be ours and the test would prove nothing.
function(make_set dir name)
  set(text "${ours}")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(FIND "${text}" "${from}" at)
    if(at LESS 0)
      message(FATAL_ERROR "our declarations no longer hold \"${from}\": "
        "update the ${KIND} header set in probe_headers.cmake")
    endif()
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  string(REPLACE "@SEMI@" ";" text "${text}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/${name}" "${text}")
endfunction()

# Compiles the conformance check with the given include folders and header.
function(compile_check out_rc out_text header)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only "-I${SEAM_DIR}" ${ARGN} ${lib_includes}
      "-DTAVREL_HOST_HEADER=\"${header}\"" "${CONFORMANCE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

# Builds the slot probe against one header folder and runs it; the program
# goes to WORK, named after the run.
function(run_slot_probe out_rc out_text dir name)
  file(MAKE_DIRECTORY "${WORK}")
  set(exe "${WORK}/slot_probe_${name}")
  execute_process(
    COMMAND ${CXX} -std=c++17 "-I${SEAM_DIR}" "-I${SLOT_DIR}" "-I${dir}" ${lib_includes}
      "${SLOT_DIR}/slot_probe.cpp" -o "${exe}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the slot probe did not build against ${dir}:\n${text}")
  endif()
  execute_process(COMMAND ${EMULATOR} "${exe}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

function(expect_text text)
  foreach(line IN LISTS ARGN)
    string(FIND "${text}" "${line}" at)
    if(at LESS 0)
      message(FATAL_ERROR "expected the message\n  ${line}\nbut got:\n${text}")
    endif()
  endforeach()
endfunction()

get_filename_component(HOST_DIR "${HOST_HEADER}" DIRECTORY)
set(set_dir "${WORK}/${KIND}")

if(KIND STREQUAL "wrong-type")
  # A control first: against our own declarations the check passes.
  compile_check(rc text "smd_device.h" "-I${HOST_DIR}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the conformance check fails against our own declarations:\n${text}")
  endif()
  make_set("${set_dir}" smd_device.h "std::int16_t commStatus_ = 0" "int commStatus_ = 0")
  compile_check(rc text "smd_device.h" "-I${set_dir}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "the conformance check accepted commStatus_ declared as int")
  endif()
  expect_text("${text}" "host declarations: SMDVDevice::commStatus_ must be std::int16_t")
  set(refusal "${text}")
elseif(KIND STREQUAL "swapped")
  run_slot_probe(rc text "${HOST_DIR}" ours-${KIND})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the slot probe refuses our own declarations:\n${text}")
  endif()
  make_set("${set_dir}" smd_device.h
    "virtual void OnConnected(int socket)" "@SWAP@"
    "virtual int RefreshStatus()" "virtual void OnConnected(int socket)"
    "@SWAP@" "virtual int RefreshStatus()")
  # What a compiler sees is unchanged: the compile-time check passes...
  compile_check(rc text "smd_device.h" "-I${set_dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the conformance check fails on the swapped set:\n${text}")
  endif()
  # ...and the slot probe refuses the set, naming both functions.
  run_slot_probe(rc text "${set_dir}" ${KIND})
  if(rc EQUAL 0)
    message(FATAL_ERROR "the slot probe accepted OnConnected and RefreshStatus swapped:\n${text}")
  endif()
  expect_text("${text}"
    "host declarations: SMDSocketDevice::OnConnected(int) is in vtable slot 26, the device's slot table has it in slot 25"
    "host declarations: SMDSocketDevice::RefreshStatus() is in vtable slot 25, the device's slot table has it in slot 26")
  set(refusal "${text}")
elseif(KIND STREQUAL "base-order")
  # Another base before SMDVDevice: the types all fit, the layout does not.
  make_set("${set_dir}" smd_device.h
    "class SMDSocketDevice : public SMDVDevice {"
    "struct SocketHandle {\n  virtual ~SocketHandle() = default@SEMI@\n  int fd = -1@SEMI@\n}@SEMI@\nclass SMDSocketDevice : public SocketHandle, public SMDVDevice {")
  compile_check(rc text "smd_device.h" "-I${set_dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the conformance check fails on the base-order set:\n${text}")
  endif()
  run_slot_probe(rc text "${set_dir}" ${KIND})
  if(rc EQUAL 0)
    message(FATAL_ERROR "the slot probe accepted a base before SMDVDevice:\n${text}")
  endif()
  expect_text("${text}"
    "host declarations: SMDVDevice in SMDSocketDevice starts at byte "
    "host declarations: VDeviceInterface in SMDSocketDevice starts at byte ")
  set(refusal "${text}")
elseif(KIND STREQUAL "adapter")
  # An SDK with another name for the time value: refused as it is, accepted
  # through the adapter header.
  make_set("${set_dir}" host_framework.h "ttime_t" "sdk_time7")
  compile_check(rc text "host_framework.h" "-I${set_dir}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "the conformance check accepted an SDK without ttime_t")
  endif()
  expect_text("${text}" "ttime_t")
  set(refusal "${text}")
  compile_check(rc text "tavrel_adapter.h" "-I${ADAPTER_DIR}" "-I${set_dir}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the conformance check refused the SDK through its adapter:\n${text}")
  endif()
else()
  message(FATAL_ERROR "probe_headers.cmake: unknown KIND ${KIND}")
endif()
message(STATUS "${KIND}: as expected; the refusal was:\n${refusal}")
