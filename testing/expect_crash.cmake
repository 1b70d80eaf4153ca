# Runs a program that crashes on purpose under wine-run and checks that the crash is
# reported at once and truthfully: a failing exit code within TIMEOUT seconds, and the
# faulting address in the output. Guards against a debugger holding crashed tests.
#   cmake -DWINE_RUN=... -DPREFIX=... -DPROGRAM=... -DADDRESS=0000dead -DTIMEOUT=30 -P expect_crash.cmake
execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${PROGRAM}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT ${TIMEOUT})
message(STATUS "exit: ${rc}\n${out}")
if(NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the crash was not reported within ${TIMEOUT} s (${rc})")
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "the crashed program was reported as passed")
endif()
string(TOLOWER "${out}" lower)
string(TOLOWER "${ADDRESS}" address)
if(NOT lower MATCHES "fault on write access to ${address}")
  message(FATAL_ERROR "the output does not name the faulting address ${ADDRESS}")
endif()
