# Writes OUTPUT, a header defining TAVREL_VERSION_TEXT: VERSION, followed by
# the commit when SOURCE_DIR is a git checkout of its own ("0.1.0+g586f167",
# ".dirty" added for changes not committed), or VERSION alone. Run at every
# build; the file is rewritten only when the text changes.
#   cmake -DVERSION=0.1.0 -DSOURCE_DIR=... -DOUTPUT=... [-DGIT=git] -P version.cmake
set(_text "${VERSION}")
if(GIT)
  execute_process(COMMAND "${GIT}" rev-parse --show-toplevel
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE _status
    OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only the project's own checkout: a tree unpacked inside another
  # repository is not built from git.
  if(_status EQUAL 0)
    get_filename_component(_top "${_top}" REALPATH)
    get_filename_component(_source "${SOURCE_DIR}" REALPATH)
  endif()
  if(_status EQUAL 0 AND _top STREQUAL _source)
    execute_process(COMMAND "${GIT}" rev-parse --short=7 HEAD
      WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE _status
      OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_status EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
      set(_text "${VERSION}+g${_commit}")
      execute_process(COMMAND "${GIT}" status --porcelain --untracked-files=no
        WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE _status
        OUTPUT_VARIABLE _changes ERROR_QUIET)
      if(_status EQUAL 0 AND NOT _changes STREQUAL "")
        string(APPEND _text ".dirty")
      endif()
    endif()
  endif()
endif()
set(_header "// Generated at build time; the one version text of the runner.
#pragma once
#define TAVREL_VERSION_TEXT \"${_text}\"
")
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _header)
  file(WRITE "${OUTPUT}" "${_header}")
endif()
