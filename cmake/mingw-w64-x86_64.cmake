# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model,
# which has std::thread and std::mutex; the default win32 one has neither).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RAVELKIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RAVELKIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVELKIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVELKIN_MINGW_TRIPLET}-windres)

# What Debian has no package of for mingw-w64 (libsodium): built by scripts/deps windows
# into build-deps/ of this checkout.
get_filename_component(_ravelkin_deps_prefix
    ${CMAKE_CURRENT_LIST_DIR}/../build-deps/${RAVELKIN_MINGW_TRIPLET} ABSOLUTE)
set(RAVELKIN_MINGW_DEPS_PREFIX ${_ravelkin_deps_prefix}
    CACHE PATH "Libraries built for mingw-w64 by scripts/deps windows")
# The compiler checks read this file again in projects of their own: the same prefix there.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVELKIN_MINGW_DEPS_PREFIX)

# Libraries and headers come from the mingw tree only, never from the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${RAVELKIN_MINGW_TRIPLET} ${RAVELKIN_MINGW_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR}
    ${RAVELKIN_MINGW_DEPS_PREFIX}/lib/pkgconfig:/usr/${RAVELKIN_MINGW_TRIPLET}/lib/pkgconfig)

# One self-contained .exe: libgcc, libstdc++, winpthread and zlib linked in, so
# nothing but the system's own DLLs is needed beside it (Wine, too, finds no
# mingw runtime DLL and quits silently without this).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)

# The tests run under Wine, in a prefix of the build folder's own (see cmake/wine_tests.cmake).
find_program(RAVELKIN_WINE wine)
