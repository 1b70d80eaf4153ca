# The archive's tools start from the unpacked folder: the native qvtrace (no argument:
# its usage and exit code 2), qvtrace.exe the same under Wine, qvsecret.exe beside the
# archive's DLL (the back-end of a prefix without services: 1).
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
