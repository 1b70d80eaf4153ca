# Cross toolchain for an application that uses QVStoreMan: 32-bit Windows (i686) through
# MinGW-w64, from Linux:
#   cmake -S <project> -B <build> --toolchain <SDK folder>/toolchain/mingw-i686.cmake
# Packages, libraries and headers are searched only below the find roots (as in any cross
# toolchain), and the SDK folder that holds this file is one of them: find_package(QVStoreMan)
# needs no other path. MinGW's runtime (libgcc, libstdc++, winpthread) is linked into the
# program, which then needs no DLL of the compiler beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)

get_filename_component(QVSTOREMAN_SDK_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${QVSTOREMAN_SDK_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
