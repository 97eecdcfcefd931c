# TAVREL_SANITIZE selects a sanitizer build for every target of the project:
#   ""                  none (default)
#   "address,undefined" AddressSanitizer + UndefinedBehaviorSanitizer
#   "thread"            ThreadSanitizer (x86_64 only)
# Any report aborts the program, so a finding fails its test.
set(TAVREL_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")
set_property(CACHE TAVREL_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

if(TAVREL_SANITIZE)
  if(TAVREL_SANITIZE MATCHES "thread" AND TAVREL_SANITIZE MATCHES "address")
    message(FATAL_ERROR "TAVREL_SANITIZE: thread cannot be combined with address")
  endif()
  if(TAVREL_SANITIZE MATCHES "thread" AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    message(FATAL_ERROR "TAVREL_SANITIZE=thread is supported on x86_64 only")
  endif()
  set(_tavrel_san_flags -fsanitize=${TAVREL_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${_tavrel_san_flags})
  add_link_options(${_tavrel_san_flags})
  message(STATUS "tavrel: building with -fsanitize=${TAVREL_SANITIZE}")
endif()

# A fuzzing build gives every target of ours coverage counters (the sanitizers
# above come with them), or the fuzzer would see only its harness's branches:
# the device code, the stand-in host and the runner's library alike. Only the
# harnesses in fuzz/ link libFuzzer's main (-fsanitize=fuzzer).
if(TAVREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAVREL_FUZZ needs clang (libFuzzer): use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Valgrind cannot run sanitizer-instrumented programs (the ASan runtime must
# come first in the process): hide it from the memcheck tests of such builds.
if(TAVREL_SANITIZE)
  set(TAVREL_VALGRIND "")
endif()
