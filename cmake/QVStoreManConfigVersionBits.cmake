# Appended to the package's version file: a project whose pointers are not those of the
# DLL is told what the DLL is and how to build for it.
if(PACKAGE_VERSION_UNSUITABLE AND NOT "${CMAKE_SIZEOF_VOID_P}" STREQUAL "@CMAKE_SIZEOF_VOID_P@")
  set(PACKAGE_VERSION "${PACKAGE_VERSION}: QVStoreMan.dll is a @QV_DLL_BITS@-bit (@CMAKE_SYSTEM_PROCESSOR@) Windows DLL, for @QV_DLL_BITS@-bit programs only; build the project for @CMAKE_SYSTEM_PROCESSOR@ Windows, e.g. with the SDK's toolchain/mingw-@CMAKE_SYSTEM_PROCESSOR@.cmake")
endif()
