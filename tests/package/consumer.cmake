# Unpacks the SDK archive into a scratch folder and builds the consumer project against
# it alone: the prefix path is the unpacked folder, the package registries are off, and
# the package found, the DLL and the language files deployed must all come from there.
cmake_minimum_required(VERSION 3.20)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc TIMEOUT 240)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/unpacked)
run("unpacking ${ARCHIVE}" ${CMAKE_COMMAND} -E chdir ${WORK}/unpacked ${CMAKE_COMMAND} -E tar xf ${ARCHIVE})

# Relocatable: no file of the package names where it was staged or built.
file(GLOB package_files ${UNPACKED}/lib/cmake/QVStoreMan/*.cmake)
if(NOT package_files)
  message(FATAL_ERROR "no CMake package in ${UNPACKED}/lib/cmake/QVStoreMan")
endif()
foreach(file IN LISTS package_files)
  file(READ ${file} text)
  foreach(path ${STAGE} ${SOURCE} ${TREE}/lib ${TREE}/bin)
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${path}: the package is not relocatable")
    endif()
  endforeach()
endforeach()

set(toolchain)
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${PROJECT} -B ${BUILD} -G ${GENERATOR} ${toolchain}
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${UNPACKED}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DQV_TESTING_ROOT=${SOURCE})
file(STRINGS ${BUILD}/CMakeCache.txt found REGEX "^QVStoreMan_DIR:")
if(NOT found STREQUAL "QVStoreMan_DIR:PATH=${UNPACKED}/lib/cmake/QVStoreMan")
  message(FATAL_ERROR "the consumer found another package: ${found}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${BUILD})

# What the package deployed beside the programs is the archive's.
file(GLOB_RECURSE deployed RELATIVE ${BUILD} ${BUILD}/*.dll ${BUILD}/*.mui)
list(SORT deployed)
file(GLOB_RECURSE shipped RELATIVE ${UNPACKED}/bin ${UNPACKED}/bin/QVStoreMan.dll ${UNPACKED}/bin/*.mui)
list(SORT shipped)
if(NOT deployed STREQUAL shipped)
  message(FATAL_ERROR "deployed beside the programs: ${deployed}; the archive's bin/ has: ${shipped}")
endif()
foreach(file IN LISTS deployed)
  run("comparing ${file} with the archive's" ${CMAKE_COMMAND} -E compare_files ${BUILD}/${file} ${UNPACKED}/bin/${file})
endforeach()
# The package is for 32-bit programs only: a native 64-bit project does not take it, and
# is told why and how to build instead.
if(CMAKE_HOST_UNIX)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT} -B ${WORK}/native -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${UNPACKED} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(rc EQUAL 0 OR NOT said MATCHES "QVStoreManConfig.cmake, version: [0-9.]+ \\(32bit\\): QVStoreMan.dll is a 32-bit \\(i686\\) Windows DLL, for 32-bit programs only; build the project for i686 Windows, e.g. with the SDK's toolchain/mingw-i686.cmake")
    message(FATAL_ERROR "a 64-bit project took the 32-bit package (${rc}):\n${out}${err}")
  endif()
endif()
message(STATUS "consumer built against ${UNPACKED}: ${deployed}")
