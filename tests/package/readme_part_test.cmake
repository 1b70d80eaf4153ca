# The README's integration part (packaging/readme_part.cmake) on READMEs of the test's own:
# the regions in order, every character of theirs kept (list separators, brackets,
# backslashes, references, empty lines); each way of getting the markers wrong fails and
# writes nothing.
#   cmake -DSCRIPT=<readme_part.cmake> -DWORK=<scratch folder> -P readme_part_test.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/checks.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures)

# Runs the script on TEXT; sets rc, out (the text written, or "<none>") and err (its messages).
function(part name text)
  file(WRITE ${WORK}/${name}.md "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DREADME=${WORK}/${name}.md -DTITLE=Title -DOUT=${WORK}/${name}.out
                          -P ${SCRIPT}
    RESULT_VARIABLE code ERROR_VARIABLE error TIMEOUT 30)
  set(written "<none>")
  if(EXISTS ${WORK}/${name}.out)
    file(READ ${WORK}/${name}.out written)
  endif()
  set(rc ${code} PARENT_SCOPE)
  set(out "${written}" PARENT_SCOPE)
  # CMake wraps its messages: one space for every run of white space.
  string(REGEX REPLACE "[ \t\r\n]+" " " error "${error}")
  set(err "${error}" PARENT_SCOPE)
endfunction()

set(open "<!-- sdk -->")
set(close "<!-- /sdk -->")
part(good "# Repo\nfor developers\n${open}\nA; b;c\n\n[x] y [ z\n\\\\ \\n \${NOT_EXPANDED} \$<X>\n${close}\nleft out\n${open}\n## Second\n${close}\n")
set(want "# Title\n\nA; b;c\n\n[x] y [ z\n\\\\ \\n \${NOT_EXPANDED} \$<X>\n\n## Second\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  list(APPEND failures "regions: exit ${rc}, wrote:\n${out}\nexpected:\n${want}")
endif()

# case: name, README text, what the message names
set(bad_open "${open}\nkept open\n")
set(bad_twice "${open}\na\n${open}\nb\n${close}\n")
set(bad_stray "text\n${close}\n${open}\na\n${close}\n")
set(bad_none "no markers\n<!-- sdk --> with more on the line\n")
set(says_open "not closed")
set(says_twice "inside an integration region")
set(says_stray "without its")
set(says_none "no integration region")
foreach(case open twice stray none)
  part(${case} "${bad_${case}}")
  if(rc EQUAL 0 OR NOT out STREQUAL "<none>" OR NOT err MATCHES "${says_${case}}")
    list(APPEND failures "${case}: exit ${rc}, wrote '${out}', said: ${err}")
  endif()
endforeach()

qv_end_on_failures()
