# The archive's tools start from the unpacked folder: the native qvtrace (no argument:
# its usage and exit code 2), qvtrace.exe the same under Wine, qvsecret.exe beside the
# archive's DLL (the back-end of a prefix without services: 1), qvanswer.exe (its usage
# for an unknown argument; without a dialog to answer, exit code 1 when its bound ends).
cmake_minimum_required(VERSION 3.20)
# Under Wine when built on Linux; as they are on Windows (both empty).
set(RUN ${WINE_RUN} ${PREFIX})

function(expect rc_wanted pattern)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
  string(REPLACE "\r" "" text "${out}${err}")
  if(NOT rc STREQUAL rc_wanted OR NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${rc_wanted} and '${pattern}':\n${text}")
  endif()
endfunction()

expect(2 "usage: qvtrace" ${UNPACKED}/linux/bin/qvtrace)
expect(2 "usage: qvtrace" ${RUN} ${UNPACKED}/bin/qvtrace.exe)
expect(0 "(^|\n)1\n" ${RUN} ${UNPACKED}/bin/qvsecret.exe backend)
expect(2 "usage: qvanswer" ${RUN} ${UNPACKED}/bin/qvanswer.exe --bogus)
expect(1 "no password dialog within 1 s" ${RUN} ${UNPACKED}/bin/qvanswer.exe --cancel --timeout 1)
# An empty password is refused before any dialog is looked for (standard input given by
# the shell: wine-run's own runs have none).
if(WINE_RUN)
  expect(2 "no password" ${RUN} --env sh -c "wine '${UNPACKED}/bin/qvanswer.exe' --timeout 30 < /dev/null")
endif()
