# Cross toolchain: 32-bit Windows through clang, with the MinGW-w64 headers and import
# libraries and the posix-thread GCC's C++ library (headers, libstdc++, libgcc): the same
# runtime as the GCC build, another compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${QV_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${QV_MINGW_PREFIX})
set(CMAKE_RC_COMPILER  ${QV_MINGW_PREFIX}-windres)

file(GLOB QV_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${QV_MINGW_PREFIX}/*-posix)
list(SORT QV_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QV_MINGW_GCC_DIRS 0 QV_MINGW_GCC_DIR)
set(QV_LIBSTDCXX ${QV_MINGW_GCC_DIR}/include/c++)
# The GCC's libstdc++ keeps its thread-local variables (std::call_once's) in emulated TLS.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${QV_LIBSTDCXX} -isystem ${QV_LIBSTDCXX}/${QV_MINGW_PREFIX} -isystem ${QV_LIBSTDCXX}/backward")
# -B: the GCC's crtbegin.o, which registers the DWARF unwind tables with its libgcc (the
# MinGW one does not, and the first exception would end the process).
set(QV_MINGW_GCC_LINK "-B${QV_MINGW_GCC_DIR} -L${QV_MINGW_GCC_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pthread ${QV_MINGW_GCC_LINK}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-pthread ${QV_MINGW_GCC_LINK}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-pthread ${QV_MINGW_GCC_LINK}")

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ld warns once per type-name string that libstdc++.a and clang's objects both hold, since
# GCC pads those sections and clang does not: the launcher drops exactly that message.
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-link)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-link)
