# Writes the man page smdhost.1 from the runner's own help texts, so that
# the page says what `smdhost help COMMAND` says and cannot drift from it.
# Inputs: RUNNER (the built smdhost), EMULATOR (its runner when cross-built,
# words joined by '|', or empty), VERSION, DOCDIR (the installed
# documentation folder), OUTPUT.
cmake_policy(SET CMP0054 NEW)  # "text" below is a word, not the variable
cmake_policy(SET CMP0012 NEW)  # TRUE in while() is the constant
string(REPLACE "|" ";" _emulator "${EMULATOR}")

# Text as roff takes it: backslashes and minus signs escaped, and no line
# that starts like a request.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(help_of command out)
  execute_process(COMMAND ${_emulator} "${RUNNER}" help ${command}
    OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "smdhost help ${command} failed (${status})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help of one command as man page text that man fills to its width:
# each usage line a paragraph of its own with a hanging indent, the
# description as a paragraph, "options:" and the like as bold headings, and
# under them each "TERM  text" line (an option, a key, an exit status) as a
# tagged paragraph whose text joins its more indented continuation lines.
# An example's command lines stay as written, broken with a shell "\" where
# one would pass 80 columns.
# start: "usage" when text begins with usage lines, "text" when it does not.
function(help_as_roff text start out)
  # Lines of the text; a ';' inside would split a line in two.
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(roff "")
  set(state ${start})  # usage, text, block, example
  set(entry "")        # the usage line being joined
  # A heading ("options:") follows a blank line; a sentence of the
  # description may end in ':' too.
  set(after_blank TRUE)
  foreach(line IN LISTS lines)
    roff_text(escaped "${line}")
    if(state STREQUAL "usage")
      if(line MATCHES "^(usage: |       )smdhost" OR line STREQUAL "")
        if(NOT entry STREQUAL "")
          string(APPEND roff ".in +4n\n.ti -4n\n${entry}\n.in\n")
        endif()
        set(entry "")
      endif()
      if(line STREQUAL "")
        string(APPEND roff ".PP\n")
        set(state text)
      else()
        string(STRIP "${escaped}" words)
        string(REGEX REPLACE "^usage: " "" words "${words}")
        # Within brackets the spaces do not break: an option stays with its
        # argument.
        set(kept "")
        set(depth 0)
        string(LENGTH "${words}" count)
        foreach(at RANGE ${count})
          string(SUBSTRING "${words}" ${at} 1 char)
          if(char STREQUAL "[")
            math(EXPR depth "${depth} + 1")
          elseif(char STREQUAL "]")
            math(EXPR depth "${depth} - 1")
          elseif(char STREQUAL " " AND depth GREATER 0)
            set(char "\\ ")
          endif()
          string(APPEND kept "${char}")
        endforeach()
        set(words "${kept}")
        string(APPEND entry " ${words}")
        string(STRIP "${entry}" entry)
      endif()
    elseif(line MATCHES "^[a-z][^ ].*:$" AND after_blank)
      if(state STREQUAL "block" OR state STREQUAL "example")
        string(APPEND roff ".RE\n")
      endif()
      string(REGEX REPLACE ":$" "" heading "${escaped}")
      string(APPEND roff ".PP\n.B ${heading}\n.RS 2\n")
      if(line MATCHES "^examples?:$")
        set(state example)
      else()
        set(state block)
      endif()
    elseif(line STREQUAL "")
      if(state STREQUAL "text")
        string(APPEND roff ".PP\n")
      endif()
    elseif(state STREQUAL "example")
      string(STRIP "${escaped}" command)
      set(shown "")
      # 66 columns of command under the block's indent; "\-" and "\e" are
      # one column each on the page.
      while(TRUE)
        string(REPLACE "\\-" "-" plain "${command}")
        string(LENGTH "${plain}" width)
        if(width LESS_EQUAL 66)
          break()
        endif()
        set(head "")
        set(rest "${command}")
        while(TRUE)
          string(REGEX MATCH "^([^ ]+) +(.*)$" pair "${rest}")
          if(NOT pair)
            break()
          endif()
          set(word "${CMAKE_MATCH_1}")
          set(after "${CMAKE_MATCH_2}")
          if(head STREQUAL "")
            set(next "${word}")
          else()
            set(next "${head} ${word}")
          endif()
          string(REPLACE "\\-" "-" plain "${next}")
          string(LENGTH "${plain}" width)
          if(width GREATER 64 AND NOT head STREQUAL "")
            break()
          endif()
          set(head "${next}")
          set(rest "${after}")
        endwhile()
        if(head STREQUAL "")
          break()
        endif()
        string(APPEND shown "${head} \\e\n  ")
        set(command "${rest}")
      endwhile()
      string(APPEND roff ".nf\n${shown}${command}\n.fi\n")
    elseif(state STREQUAL "block")
      string(SUBSTRING "${escaped}" 0 2 head)
      if(head STREQUAL "  ")
        string(SUBSTRING "${escaped}" 2 -1 escaped)
      endif()
      if(escaped MATCHES "^ ")
        # A continuation of the text above.
        string(STRIP "${escaped}" escaped)
        string(APPEND roff "${escaped}\n")
      elseif(escaped MATCHES "^([^ ]+( [^ ]+)*)  +([^ ].*)$")
        string(APPEND roff ".TP\n${CMAKE_MATCH_1}\n${CMAKE_MATCH_3}\n")
      elseif(escaped MATCHES "^\\\\-")
        # An option alone on its line: its text follows on the next ones.
        string(APPEND roff ".TP\n${escaped}\n")
      else()
        string(APPEND roff ".PP\n${escaped}\n")
      endif()
    else()
      string(APPEND roff "${escaped}\n")
    endif()
    if(line STREQUAL "")
      set(after_blank TRUE)
    else()
      set(after_blank FALSE)
    endif()
  endforeach()
  if(state STREQUAL "usage" AND NOT entry STREQUAL "")
    string(APPEND roff ".in +4n\n.ti -4n\n${entry}\n.in\n")
  endif()
  if(state STREQUAL "block" OR state STREQUAL "example")
    string(APPEND roff ".RE\n")
  endif()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

set(page ".\\\" Made from `smdhost help COMMAND` at build time; edit tools/smdhost/cli/help_text.cpp.\n")
string(APPEND page ".TH SMDHOST 1 \"\" \"tavrel ${VERSION}\" \"User Commands\"\n")
# No hyphenation and a ragged right edge: option names are split at their
# own hyphens or not at all.
string(APPEND page ".nh\n.ad l\n")
string(APPEND page ".SH NAME\nsmdhost \\- the stand-in host runner of the tavrel plug-in\n")
help_of(run run_help)
string(REGEX MATCH "^[^\n]*\n([^\n]+\n)*" synopsis "${run_help}")
string(APPEND page ".SH SYNOPSIS\n")
help_as_roff("${synopsis}\n" usage synopsis_roff)
string(APPEND page "${synopsis_roff}")
foreach(command run history fields check reload)
  help_of(${command} text)
  string(APPEND page ".SH \"smdhost ${command}\"\n")
  if(command STREQUAL "run")
    # Its usage lines are the synopsis above.
    string(FIND "${text}" "\n\n" blank)
    math(EXPR blank "${blank} + 2")
    string(SUBSTRING "${text}" ${blank} -1 text)
    help_as_roff("${text}" text roff)
  else()
    help_as_roff("${text}" usage roff)
  endif()
  string(APPEND page "${roff}")
endforeach()
# What the help texts do not say: signals, environment and files.
string(APPEND page ".SH SIGNALS\n"
  ".TP\nSIGHUP\n\\fBrun\\fR reads its configuration again: devices are matched by\n"
  "data_id, unchanged ones keep running, and a file that does not load is\n"
  "refused while the running configuration stays.\n"
  ".TP\nSIGINT, SIGTERM\n\\fBrun\\fR stops, in tick mode after the round in progress, in\n"
  "thread mode at once, and exits 0. A second one exits at once, with 130 or\n143.\n")
string(APPEND page ".SH ENVIRONMENT\n"
  ".TP\nSMDHOST_OPTIONS\nOptions the unit smdhost@NAME.service adds to \\fBrun\\fR, set in\n"
  "/etc/tavrel/NAME.env (by default \\-\\-metrics 127.0.0.1:9464 \\-q).\n"
  ".TP\nCREDENTIALS_DIRECTORY\nWhere systemd puts the files of a unit's LoadCredential= lines;\n"
  "a passphrase-file path of the configuration may begin with\n"
  "\${CREDENTIALS_DIRECTORY}.\n"
  ".TP\nTZ\nThe local time zone, for a \\-\\-since time without an offset.\n")
string(APPEND page ".SH FILES\n"
  ".TP\n/etc/tavrel/NAME.json\nthe configuration the unit smdhost@NAME.service runs\n"
  ".TP\n/etc/tavrel/NAME.env\nthat unit's SMDHOST_OPTIONS (optional)\n"
  ".TP\n/etc/tavrel/ini/\nmode-1 dictionary files, found as ./ini/ from the unit's working\n"
  "folder /etc/tavrel\n"
  ".TP\n/var/lib/tavrel/NAME/history.db\nthat unit's history\n"
  ".TP\n/run/smdhost\\-NAME/control\nthat unit's control socket, which \\fBsmdhost reload\\fR asks\n"
  ".TP\nsmdhost@.service\nthe systemd template unit, in the system's unit folder\n"
  ".TP\n${DOCDIR}/README.md\nthe user manual\n"
  ".TP\n${DOCDIR}/examples/\nexample configurations, and systemd/credentials.conf, a drop-in\n"
  "that hands the SNMPv3 example its passphrase files\n")
string(APPEND page ".SH SEE ALSO\n\\fBsystemd.exec\\fR(5) for LoadCredential=, and the README of tavrel,\n"
  "${DOCDIR}/README.md.\n")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
