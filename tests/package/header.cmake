# A consumer's two translation units that include QVStoreMan.h, compiled with every
# warning as an error by each compiler and language standard a consumer may use, linked
# into one program, and run: both units must name one constant with the right identifier.
#   cmake -DINCLUDE=<dir> -DSOURCES=<dir> -DWORK=<dir> -DWINE_RUN= -DPREFIX= -DGCC= -DGXX= -DTARGET= -P header.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(warnings -Wall -Wextra -Werror)
# clang links with the GCC's runtime libraries, as a clang-built consumer does.
execute_process(COMMAND ${GCC} -print-libgcc-file-name OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(gcc_dir "${libgcc}" DIRECTORY)
# case: name|compiler|language options (the same sources, as C or as C++)|link options
set(cases
  "gcc-c99|${GCC}|-std=c99"
  "gcc-c11|${GCC}|-std=c11"
  "gxx-cxx11|${GXX}|-x c++ -std=c++11"
  "gxx-cxx17|${GXX}|-x c++ -std=c++17"
  "clang-c99|clang --target=${TARGET}|-std=c99|-B${gcc_dir} -L${gcc_dir}"
  "clang-c11|clang --target=${TARGET}|-std=c11|-B${gcc_dir} -L${gcc_dir}"
  "clangxx-cxx11|clang++ --target=${TARGET}|-x c++ -std=c++11|-B${gcc_dir} -L${gcc_dir}"
  "clangxx-cxx17|clang++ --target=${TARGET}|-x c++ -std=c++17|-B${gcc_dir} -L${gcc_dir}")
set(failures)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 compiler)
  list(GET fields 2 language)
  separate_arguments(compiler UNIX_COMMAND "${compiler}")
  separate_arguments(language UNIX_COMMAND "${language}")
  set(link)
  list(LENGTH fields count)
  if(count GREATER 3)
    list(GET fields 3 link)
    separate_arguments(link UNIX_COMMAND "${link}")
  endif()
  set(objects)
  foreach(unit first second)
    execute_process(COMMAND ${compiler} ${language} ${warnings} -I${INCLUDE} -c ${SOURCES}/${unit}.c
        -o ${WORK}/${name}-${unit}.o
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
    if(NOT rc EQUAL 0)
      list(APPEND failures "${name}: compiling ${unit}.c failed (${rc}):\n${out}")
    endif()
    list(APPEND objects ${WORK}/${name}-${unit}.o)
  endforeach()
  if(NOT EXISTS ${WORK}/${name}-first.o OR NOT EXISTS ${WORK}/${name}-second.o)
    continue()
  endif()
  execute_process(COMMAND ${compiler} -static ${link} ${objects} -o ${WORK}/${name}.exe
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: linking failed (${rc}):\n${out}")
    continue()
  endif()
  execute_process(COMMAND ${WINE_RUN} ${PREFIX} ${WORK}/${name}.exe
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${name}: the program returned ${rc} (1: two copies of the identifier, 2: another value)\n${out}")
  endif()
endforeach()
qv_end_on_failures()
