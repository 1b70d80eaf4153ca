# Stages the SDK and zips it (the qv_sdk target):
#   cmake -DTREE= -DHOST_TREE= -DSOURCE= -DSTAGE= -DNAME= -DVERSION= -DARCHIVE= -DCOMPONENTS=<a,b> -P sdk.cmake
# The archive holds one folder, NAME, so unpacking it never mixes with other files.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" COMPONENTS "${COMPONENTS}")
set(root ${STAGE}/${NAME})
file(REMOVE_RECURSE ${STAGE})

function(install_tree tree prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${tree} --prefix ${prefix} ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${tree} ${ARGN} failed (${rc}):\n${out}")
  endif()
endfunction()

# The default component: header, import library, CMake package, DLL, language files, tools.
install_tree(${TREE} ${root})
# The stand-ins, installed only when asked for, into standins/.
foreach(component IN LISTS COMPONENTS)
  install_tree(${TREE} ${root} --component ${component})
endforeach()
# The native tools.
install_tree(${HOST_TREE} ${root}/linux)
file(COPY ${SOURCE}/docs/ DESTINATION ${root}/docs)
# What an integrator builds with: the cross toolchain, and the examples to copy.
file(COPY ${SOURCE}/packaging/sdk/toolchain/ DESTINATION ${root}/toolchain)
file(COPY ${SOURCE}/examples/ DESTINATION ${root}/examples)

# The README's integration part, so the archive's text is the repository's and cannot
# drift from it.
set(README ${SOURCE}/README.md)
set(TITLE "QVStoreMan SDK ${VERSION}")
set(OUT ${root}/README.md)
include(${CMAKE_CURRENT_LIST_DIR}/readme_part.cmake)

# Sorted entries with one time stamp (the last commit's, or SOURCE_DATE_EPOCH), so two
# archives of the same tree list alike.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
set(mtime)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S" UTC)
  set(mtime "--mtime=${stamp} UTC")
endif()
file(GLOB_RECURSE files RELATIVE ${STAGE} LIST_DIRECTORIES false ${root}/*)
list(SORT files)
list(JOIN files "\n" listing)
file(WRITE ${STAGE}/files.txt "${listing}\n")
get_filename_component(folder ${ARCHIVE} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
# Written beside and renamed: a failed run leaves no half archive under the final name.
file(REMOVE ${ARCHIVE} ${ARCHIVE}.part)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ARCHIVE}.part --format=zip ${mtime} --files-from=files.txt
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zipping ${ARCHIVE} failed (${rc})")
endif()
file(RENAME ${ARCHIVE}.part ${ARCHIVE})
list(LENGTH files count)
message(STATUS "SDK: ${ARCHIVE} (${count} files)")
