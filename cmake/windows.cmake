# What the Windows build takes in place of the Linux libraries: WinHTTP for the
# downloads, the Win32 dialog for the window, zlib's CRC-32, and libsodium built for
# mingw-w64 (scripts/deps windows).

# Neither GTK nor ISA-L exists for mingw-w64 on Debian.
set(RAVELKIN_WITH_GTK OFF CACHE BOOL "Build the GTK window (else the terminal mode only)" FORCE)
set(RAVELKIN_WITH_ISAL OFF CACHE BOOL "Use ISA-L for the CRC-32 of the local check and for inflating (else zlib)" FORCE)

if(NOT UPDATE_CA_FILE STREQUAL "")
    message(FATAL_ERROR "UPDATE_CA_FILE is Linux-only: the Windows updater checks https "
        "certificates against the system's certificate store (through WinHTTP). "
        "Leave UPDATE_CA_FILE empty for Windows builds.")
endif()

# Signed manifests use the same code as on Linux, with libsodium built for Windows:
# scripts/deps windows builds Debian's source package into the prefix the toolchain
# file searches; a studio's own libsodium.pc under /usr/x86_64-w64-mingw32/lib/pkgconfig
# or -DCMAKE_PREFIX_PATH=<its prefix> is found as well.
set(RAVELKIN_WITH_SIGNATURES OFF)
pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
if(NOT SODIUM_FOUND AND NOT UPDATE_PUBLIC_KEY STREQUAL "")
    message(FATAL_ERROR "UPDATE_PUBLIC_KEY is set, but signed manifests need libsodium built for "
        "Windows, and pkg-config finds none. Run scripts/deps windows: it builds Debian's "
        "libsodium for mingw-w64 into ${RAVELKIN_MINGW_DEPS_PREFIX}. A libsodium of your own "
        "(x86_64-w64-mingw32, static) is found through its libsodium.pc under "
        "/usr/x86_64-w64-mingw32/lib/pkgconfig or with -DCMAKE_PREFIX_PATH=<its install prefix>.")
elseif(NOT SODIUM_FOUND)
    message(STATUS "No libsodium built for Windows: this build takes unsigned manifests only "
        "(scripts/deps windows builds one)")
else()
    # libsodium's own switch for a static library (no DLL import or export).
    set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
    set(RAVELKIN_WITH_SIGNATURES ON)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows_release.cmake)  # reproducible, symbols kept beside the .exe
