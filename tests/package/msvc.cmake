# The SDK's QVStoreMan.lib as an MSVC toolchain links it: clang in MSVC mode and LLVM's
# MSVC-compatible linker, /SAFESEH on (its default for 32-bit images, as in MSVC
# projects). The program must import the undecorated CreateSecretManager from
# QVStoreMan.dll and run beside the archive's DLL.
#   cmake -DUNPACKED=<sdk> -DSOURCES=<dir> -DWORK=<dir> -DWINE_RUN= -DPREFIX= -P msvc.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE out
    RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run("making kernel32.lib" llvm-dlltool -m i386 -k -d ${SOURCES}/kernel32.def -D kernel32.dll -l kernel32.lib)
run("compiling" clang --target=i686-pc-windows-msvc -c ${SOURCES}/msvc_client.c -o msvc_client.obj)
run("linking with /SAFESEH" lld-link /safeseh /entry:start /subsystem:console /nodefaultlib msvc_client.obj
  ${UNPACKED}/lib/QVStoreMan.lib kernel32.lib /out:msvc_client.exe)
run("listing the imports" objdump -p msvc_client.exe)
if(NOT out MATCHES "DLL Name: QVStoreMan\\.dll[^\n]*\n[^\n]*\n[^\n]*[ \t]CreateSecretManager\n")
  message(FATAL_ERROR "msvc_client.exe does not import CreateSecretManager by its undecorated name:\n${out}")
endif()
file(COPY ${UNPACKED}/bin/QVStoreMan.dll ${UNPACKED}/bin/en-US DESTINATION ${WORK})
run("running msvc_client.exe" ${WINE_RUN} ${PREFIX} ${WORK}/msvc_client.exe)
