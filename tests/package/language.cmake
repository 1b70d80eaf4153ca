# Runs language_client beside the archive's DLL with the user's UI language set through
# LC_ALL and checks the password dialog's texts and the DLL's version:
#   cmake -DWINE_RUN= -DPREFIX= -DCONSUMER= -DWORK= -DARCHIVE= -DLANGUAGE=<lang|none>
#         -DLOCALE= -DEXPECTED=<title|prompt> -P language.cmake
# LANGUAGE none runs it from a folder with the DLL but no language folders: no dialog.
cmake_minimum_required(VERSION 3.20)
# Under Wine when built on Linux; as they are on Windows (both empty).
set(RUN ${WINE_RUN} ${PREFIX})
set(folder ${CONSUMER})
if(LANGUAGE STREQUAL "none")
  set(folder ${WORK})
  file(REMOVE_RECURSE ${folder})
  file(COPY ${CONSUMER}/language_client.exe ${CONSUMER}/QVStoreMan.dll DESTINATION ${folder})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=${LOCALE} ${RUN} ${folder}/language_client.exe
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 90)
string(REPLACE "\r" "" out "${out}")
message(STATUS "language_client (LC_ALL=${LOCALE}):\n${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "language_client ended with ${rc}: ${err}")
endif()

function(expect_line label value)
  if(NOT out MATCHES "(^|\n)${label} ([^\n]*)")
    message(FATAL_ERROR "no '${label}' line")
  endif()
  if(NOT CMAKE_MATCH_2 STREQUAL value)
    message(FATAL_ERROR "${label}: '${CMAKE_MATCH_2}', expected '${value}'")
  endif()
endfunction()

# The version resource of the DLL that was loaded is the archive's version.
if(NOT ARCHIVE MATCHES "QVStoreMan-([0-9]+\\.[0-9]+\\.[0-9]+)-sdk\\.zip$")
  message(FATAL_ERROR "${ARCHIVE}: no version in the archive's name")
endif()
expect_line(version "${CMAKE_MATCH_1}.0")
expect_line(module beside)
expect_line(backend 1)
if(LANGUAGE STREQUAL "none")
  expect_line(dialog none)
  if(out MATCHES "(^|\n)result 0x(00000000|800704c7)")
    message(FATAL_ERROR "without language files the dialog cannot show, yet the call succeeded or was cancelled")
  endif()
else()
  string(REPLACE "|" ";" EXPECTED "${EXPECTED}")
  list(GET EXPECTED 0 title)
  list(GET EXPECTED 1 prompt)
  expect_line(title "${title}")
  expect_line(prompt "${prompt}")
  expect_line(result 0x800704c7)
endif()
