# The package's version and its newest changelog entry for this build, run
# at every build as a script (cmake -P). The version is the release of
# project() followed by "+git", the date and time (UTC) of the checkout's
# commit and its abbreviated hash, so that each build's package is newer than
# the last one's and apt upgrades it instead of unpacking a version over
# itself; outside a git checkout it is the release alone. dist/changelog's
# newest entry stands for the changes since the last release: its @VERSION@
# and @DATE@ become this version and the commit's date. Both files are
# written only when they change, so that an unchanged build packs nothing
# anew.
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DRELEASE=1.0.0 -P package_version.cmake
set(version "${RELEASE}")
file(TIMESTAMP "${SOURCE_DIR}/dist/changelog" date "%a, %d %b %Y %H:%M:%S +0000" UTC)
find_program(git git)
if(git)
  execute_process(COMMAND ${git} -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  get_filename_component(top "${top}" REALPATH)
  get_filename_component(source "${SOURCE_DIR}" REALPATH)
  # Only the project's own checkout counts, not one that a source tree was
  # unpacked into.
  if(status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
        ${git} -C "${SOURCE_DIR}" log -1 "--format=%cd %h"
        "--date=format-local:%Y%m%d%H%M%S" OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status ERROR_QUIET)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
        ${git} -C "${SOURCE_DIR}" log -1 "--format=%cd"
        "--date=format-local:%a, %d %b %Y %H:%M:%S +0000" OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    if(status EQUAL 0 AND stamp MATCHES "^([0-9]+) ([0-9a-f]+)$")
      set(version "${RELEASE}+git${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      set(date "${commit_date}")
    endif()
  endif()
endif()

function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

file(READ "${SOURCE_DIR}/dist/changelog" changelog)
string(REPLACE "@VERSION@" "${version}" changelog "${changelog}")
string(REPLACE "@DATE@" "${date}" changelog "${changelog}")
write_if_changed("${OUT_DIR}/version" "${version}\n")
write_if_changed("${OUT_DIR}/changelog" "${changelog}")
