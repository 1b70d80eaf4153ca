# Settings shared by every Windows target of the project.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
# MinGW's HRESULT_FROM_WIN32 is otherwise a macro that evaluates its argument twice:
# HRESULT_FROM_WIN32(store.DeleteSecretValue(name)) would delete twice and report 2.
add_compile_definitions(INLINE_HRESULT_FROM_WIN32)
if(MSVC)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/W3;/permissive-;/utf-8>")
else()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Werror;-Wno-unused-parameter;-Wno-missing-field-initializers>")
endif()
# Resource scripts (res/, tests) go through windres.
enable_language(RC)

# Static runtime: the DLL and the executables import system DLLs only.
if(MSVC)
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# Built on Linux, the tests run under Wine in a prefix of the build tree; built on
# Windows, they run as they are (QV_WINE_RUN and QV_WINEPREFIX stay empty).
if(CMAKE_CROSSCOMPILING)
  set(QV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
  set(QV_WINE_RUN ${CMAKE_SOURCE_DIR}/testing/wine-run)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE_RUN} ${QV_WINEPREFIX})
else()
  set(QV_WINEPREFIX "")
  set(QV_WINE_RUN "")
endif()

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

# A resource-only DLL (a language resource file, a branding library): the resource
# script linked without code, entry point or runtime, written to <dir>/<name><suffix>.
function(qv_resource_library target)
  cmake_parse_arguments(R "" "SCRIPT;DIR;NAME;SUFFIX" "INCLUDES;DEFINES" ${ARGN})
  add_library(${target} MODULE ${R_SCRIPT})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${R_NAME}" SUFFIX "${R_SUFFIX}" LINKER_LANGUAGE C
    LIBRARY_OUTPUT_DIRECTORY ${R_DIR} RUNTIME_OUTPUT_DIRECTORY ${R_DIR})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${R_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${R_DEFINES})
  if(MSVC)
    target_link_options(${target} PRIVATE /NOENTRY /NODEFAULTLIB)
  else()
    target_link_options(${target} PRIVATE -nostdlib -Wl,--entry=0 -Wl,--subsystem,windows)
  endif()
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    # clang names each runtime option that -nostdlib leaves without effect.
    target_link_options(${target} PRIVATE -Wno-unused-command-line-argument)
  endif()
endfunction()
