# What the Windows build takes in place of the Linux libraries: WinHTTP for the
# downloads, the Win32 dialog for the window, zlib's CRC-32, and libsodium only
# where a studio brings its own build of it.

# Neither GTK nor ISA-L exists for mingw-w64 on Debian.
set(RAVELKIN_WITH_GTK OFF CACHE BOOL "Build the GTK window (else the terminal mode only)" FORCE)
set(RAVELKIN_WITH_ISAL OFF CACHE BOOL "Use ISA-L for the CRC-32 of the local check and for inflating (else zlib)" FORCE)

if(NOT UPDATE_CA_FILE STREQUAL "")
    message(FATAL_ERROR "UPDATE_CA_FILE is Linux-only: the Windows updater checks https "
        "certificates against the system's certificate store (through WinHTTP). "
        "Leave UPDATE_CA_FILE empty for Windows builds.")
endif()

# Signed manifests use the same code as on Linux, once CMake finds a libsodium
# built for Windows (pkg-config's libsodium.pc under the toolchain's root, or
# a prefix given with -DCMAKE_PREFIX_PATH / PKG_CONFIG_PATH).
set(RAVELKIN_WITH_SIGNATURES OFF)
if(NOT UPDATE_PUBLIC_KEY STREQUAL "")
    pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
    if(NOT SODIUM_FOUND)
        message(FATAL_ERROR "UPDATE_PUBLIC_KEY is set, but signed manifests need libsodium and "
            "Debian has no libsodium for mingw-w64. A studio with its own libsodium built for "
            "Windows (x86_64-w64-mingw32, static) turns signed manifests on by making it "
            "visible to pkg-config: install its libsodium.pc under "
            "/usr/x86_64-w64-mingw32/lib/pkgconfig or pass "
            "-DCMAKE_PREFIX_PATH=<its install prefix>; the same code as on Linux is then "
            "built. Otherwise leave UPDATE_PUBLIC_KEY empty for Windows builds.")
    endif()
    set(RAVELKIN_WITH_SIGNATURES ON)
endif()
