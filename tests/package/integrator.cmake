# An integrator's path from the SDK archive alone: unpacks it into a scratch folder outside
# the source and build trees, takes the commands of the archive's README (its fenced blocks
# "```sh <name>"), runs each as it stands in the unpacked folder, in the Wine prefix of the
# tests, and holds the output to what the README says it shows.
#   cmake -DARCHIVE= -DNAME= -DWINE_RUN= -DPREFIX= -P integrator.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(temp $ENV{TMPDIR})
else()
  set(temp /tmp)
endif()
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 tag)
set(work ${temp}/qvstoreman-integrator-${tag})
file(MAKE_DIRECTORY ${work}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ARCHIVE} WORKING_DIRECTORY ${work}/unpacked
  RESULT_VARIABLE rc TIMEOUT 60)
set(sdk ${work}/unpacked/${NAME})
if(NOT rc EQUAL 0 OR NOT EXISTS ${sdk}/README.md)
  message(FATAL_ERROR "unpacking ${ARCHIVE} into ${work} failed (${rc})")
endif()

# A cross toolchain as an integrator's own: every find below its root only.
file(WRITE ${work}/own-toolchain.cmake [=[
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
]=])

# A script that fails leaves no qvanswer of its own behind to answer a later test's dialog.
# (timeout runs in a process group of its own and passes the signal on to its program.)
set(end_jobs "trap 'pkill -TERM -P $$ || true' EXIT;")
# Runs <name>.sh of the scratch folder in the unpacked folder (a failing command ends it);
# its output in <name>.log and in log, its exit code in block_rc.
function(run_script name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_TOOLCHAIN_FILE --unset=CMAKE_PREFIX_PATH
            --unset=QVFP_STANDIN_VERIFY --unset=WINEPATH MY_TOOLCHAIN=${work}/own-toolchain.cmake
            ${WINE_RUN} ${PREFIX} --env bash -euo pipefail -c "${end_jobs} source ${work}/${name}.sh"
    WORKING_DIRECTORY ${sdk} OUTPUT_FILE ${work}/${name}.log ERROR_FILE ${work}/${name}.log
    RESULT_VARIABLE rc TIMEOUT 240)
  file(READ ${work}/${name}.log text)
  string(REPLACE "\r" "" text "${text}")
  set(log "${text}" PARENT_SCOPE)
  set(block_rc ${rc} PARENT_SCOPE)
endfunction()

# The README's block "```sh <name>", its lines as they stand, run as above.
function(run_block name)
  # awk: CMake's lists would take the block's backslashes.
  execute_process(COMMAND awk -v "open=```sh ${name}" "$0 == open { inside = 1; found = 1; next } inside && $0 == \"```\" { inside = 0 } inside { print } END { exit found ? 0 : 1 }" ${sdk}/README.md
    OUTPUT_FILE ${work}/${name}.sh RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "README.md has no block \"```sh ${name}\"")
  endif()
  file(READ ${work}/${name}.sh text)
  set(script "${text}" PARENT_SCOPE)
  run_script(${name})
  set(log "${log}" PARENT_SCOPE)
  set(block_rc ${block_rc} PARENT_SCOPE)
endfunction()

function(require_block name)
  run_block(${name})
  if(NOT block_rc EQUAL 0)
    message(FATAL_ERROR "the README's block ${name} failed (${block_rc}), in ${sdk}:\n${script}\n${log}")
  endif()
endfunction()

# The package the project found is the unpacked one.
function(expect_found build)
  file(STRINGS ${sdk}/my-app/${build}/CMakeCache.txt found REGEX "^QVStoreMan_DIR:")
  if(NOT found MATCHES "^QVStoreMan_DIR:[A-Z]+=${sdk}/lib/cmake/QVStoreMan$")
    message(FATAL_ERROR "my-app/${build} found another package: ${found}")
  endif()
endfunction()

require_block(build)
expect_found(build)
require_block(own-toolchain)
expect_found(build-own)
require_block(deploy)

# The marker of the fingerprint stand-in is the prefix's: none before, none after, also
# when the block fails.
set(marker "HKLM\\SOFTWARE\\Quorvant\\Core\\SysComponents")
function(remove_marker)
  execute_process(COMMAND ${WINE_RUN} ${PREFIX} reg delete ${marker} /v CQVUsers /f
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
endfunction()
# The credential manager's stand-in, which the block registers for the whole prefix and
# unregisters at its end (as the README says, so that other tests get their own back-end
# again): what the block left registered, also when it failed, is unregistered after it, or
# every later test of the prefix would get the credential-manager back-end.
set(credman_dll ${sdk}/standins/credman/QVCredManStandIn.dll)
set(credman_classes "{EC81FC55-B513-4645-9633-2978EC264F33}" "{9D4E9CBE-0F6C-4D49-BD04-3A0BF8371800}")
set(class_view /reg:32)
if("$ENV{QV_WINE_ARCH}" STREQUAL "win32")
  set(class_view)
endif()
# The stand-in's classes registered in the prefix, into <out>.
function(credman_registered out)
  set(registered)
  foreach(class IN LISTS credman_classes)
    execute_process(COMMAND ${WINE_RUN} ${PREFIX} reg query "HKLM\\Software\\Classes\\CLSID\\${class}" ${class_view}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(rc EQUAL 0)
      list(APPEND registered ${class})
    endif()
  endforeach()
  set(${out} "${registered}" PARENT_SCOPE)
endfunction()
# Sets credman_left to what was registered; then unregisters it (the stand-in's own
# unregistration, then its keys), failing when that is not enough.
function(unregister_credman)
  credman_registered(left)
  set(credman_left "${left}" PARENT_SCOPE)
  if(NOT left)
    return()
  endif()
  execute_process(COMMAND ${WINE_RUN} ${PREFIX} --env bash -c "timeout 60 wine regsvr32 /s /u \"$(winepath -w \"$1\")\"" unregister ${credman_dll}
    OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
  credman_registered(left)
  foreach(class IN LISTS left)
    execute_process(COMMAND ${WINE_RUN} ${PREFIX} reg delete "HKLM\\Software\\Classes\\CLSID\\${class}" ${class_view} /f
      OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  endforeach()
  credman_registered(left)
  if(left)
    message(FATAL_ERROR "the credential manager's stand-in cannot be unregistered from ${PREFIX}: ${left}")
  endif()
endfunction()

remove_marker()
# (A run ended in the middle of the block leaves the stand-in registered.)
unregister_credman()
run_block(unattended)
remove_marker()
unregister_credman()
if(NOT block_rc EQUAL 0)
  message(FATAL_ERROR "the README's block unattended failed (${block_rc}), in ${sdk}:\n${script}\n${log}")
endif()
set(failures)
if(credman_left)
  list(JOIN credman_left ", " text)
  list(APPEND failures "the block left the credential manager's stand-in registered: ${text}")
endif()
# What each run shows: the Windows password through qvanswer (the console's dialog has no
# owner, the window's is the window), then the fingerprint stand-in, then the credential
# manager's stand-in.
qv_expect_texts("${log}" "the unattended runs did not show"
    "read back: the same bytes (flags 0x02)"
    "answered \"QVStoreMan example\" owner none"
    "answered \"QVStoreMan example\" owner \"QVStoreMan example\""
    "read back: the same bytes (flags 0x01)"
    "backend flag: 0\n"
    "example: ok")
# qvsecret through the credential manager's stand-in: the back-end flag 0, and the bytes the
# block wrote in one process read back whole in the next.
if(script MATCHES "\nprintf '%s' \"([^\"\n]+)\" \\| [^\n]*qvsecret\\.exe write ([A-Za-z]+)\n")
  set(written "${CMAKE_MATCH_1}")
  string(FIND "${log}" "example: ok\n0\n${written}\n" at)
  if(at EQUAL -1)
    list(APPEND failures "qvsecret through the credential manager's stand-in did not print the back-end flag 0 and then '${written}', the bytes it wrote")
  endif()
else()
  list(APPEND failures "the block writes no secret with qvsecret")
endif()
qv_end_on_failures(TAIL "\n${log}")

# qvanswer --cancel: the read the console asked for comes back cancelled (QV_E_CANCELLED),
# the console says so and keeps its secret, which qvsecret then deletes.
file(WRITE ${work}/cancel.sh [=[
timeout 60 wine bin/qvanswer.exe --cancel --timeout 30 &
code=0
timeout 60 wine my-app/ship/secret_console.exe || code=$?
wait $!
echo "console exit $code"
timeout 60 wine bin/qvsecret.exe delete ExampleConsoleSecret
]=])
run_script(cancel)
foreach(text "cancelled \"QVStoreMan example\" owner none" "read: 0x800704c7 (unexpected)" "console exit 1")
  string(FIND "${log}" "${text}" at)
  if(NOT block_rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "qvanswer --cancel (${block_rc}): no '${text}'\n${log}")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
