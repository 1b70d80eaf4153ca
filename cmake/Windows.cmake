# Settings shared by every Windows target of the project.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Wno-unused-parameter;-Wno-missing-field-initializers>")
# Resource scripts (res/, tests) go through windres.
enable_language(RC)

# Static runtime: the DLL and the executables import system DLLs only.
add_link_options(-static -static-libgcc -static-libstdc++)

set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
set(QV_WINE_RUN ${CMAKE_SOURCE_DIR}/testing/wine-run)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE_RUN} ${QV_WINEPREFIX})

# Every test runs in the project's prefix, created by one setup test.
function(qv_wine_test name)
  cmake_parse_arguments(T "REGISTRY" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wineprefix TIMEOUT ${T_TIMEOUT})
  if(T_REGISTRY)
    # The component's registry paths are fixed and shared by every process of the prefix.
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK qv_registry)
  endif()
endfunction()
