# What the package tests' scripts (cmake -P) share: they gather what went wrong in the list
# `failures`, then end with all of it at once.

# Appends "<what> '<text>'" to failures for each of the texts that does not stand in
# haystack.
function(qv_expect_texts haystack what)
  foreach(text IN LISTS ARGN)
    string(FIND "${haystack}" "${text}" at)
    if(at EQUAL -1)
      list(APPEND failures "${what} '${text}'")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Ends the script when failures holds anything: the failures one to a line (SEPARATOR
# between them, default a line break), after HEAD and before TAIL (a log, say).
function(qv_end_on_failures)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "HEAD;SEPARATOR;TAIL" "")
  if(NOT failures)
    return()
  endif()
  if(NOT DEFINED arg_SEPARATOR)
    set(arg_SEPARATOR "\n")
  endif()
  list(JOIN failures "${arg_SEPARATOR}" text)
  message(FATAL_ERROR "${arg_HEAD}${text}${arg_TAIL}")
endfunction()
