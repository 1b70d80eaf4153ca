# The installer package's commands as the README gives them: the indented lines of its
# section "### The installer package" that start with msiexec, without their comments,
# one a line, for msi_tests, which runs them as they stand; first the upgrade code that the
# section names (the first {GUID} in it), which msi_tests holds to the package's.
#   cmake -DREADME=README.md -DOUT=readme_commands.txt -P readme_commands.cmake
file(READ ${README} text)
string(FIND "${text}" "\n### The installer package\n" start)
if(start EQUAL -1)
  set(section "")
else()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" ${start} -1 section)
endif()
string(REGEX REPLACE "\n#[^\n]*.*$" "" section "${section}")  # up to the next heading
string(REGEX MATCHALL "\n    msiexec [^\n]*" lines "${section}")
# What is missing shows in msi_tests, not as a failed build.
string(REGEX MATCH "{[0-9A-Fa-f-]+}" upgrade_code "${section}")
if(NOT upgrade_code)
  set(upgrade_code "(no upgrade code)")
endif()
set(out "${upgrade_code}\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^\n    " "" line "${line}")
  string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
  string(APPEND out "${line}\n")
endforeach()
file(WRITE ${OUT}.new "${out}")
configure_file(${OUT}.new ${OUT} COPYONLY)
