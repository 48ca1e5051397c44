# The Windows tests: GoogleTest built from Debian's sources with the cross
# compiler, and ctest running every test program through Wine, in a prefix
# of this build folder's own.

set(RAVELKIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${RAVELKIN_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The Windows tests need GoogleTest's sources in ${RAVELKIN_GOOGLETEST_SOURCE} "
        "(scripts/deps windows), or -DRAVELKIN_BUILD_TESTS=OFF")
endif()
if(NOT RAVELKIN_WINE)
    message(FATAL_ERROR "The Windows tests run under Wine, which is not installed "
        "(scripts/deps windows), or -DRAVELKIN_BUILD_TESTS=OFF")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${RAVELKIN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# It defines GTest::gtest and GTest::gtest_main itself; its own sources are not
# held to this project's warnings.
set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# Every test program of this build runs as `wine program.exe` in this prefix,
# quietly (Debian's wrapper prints a wine32 notice unless WINEDEBUG has -all).
set(RAVELKIN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${RAVELKIN_WINE_PREFIX} WINEARCH=win64 WINEDEBUG=-all ${RAVELKIN_WINE})

# One wineserver for the whole ctest run: started and warmed by the setup
# test, stopped by the cleanup test. A server that each test started itself
# would hold ctest's output pipe open for its linger time after every test.
set(_ravelkin_wine_session ${PROJECT_SOURCE_DIR}/tests/windows/wine_session.sh)
add_test(NAME wine.session.start COMMAND sh ${_ravelkin_wine_session} start ${RAVELKIN_WINE_PREFIX})
add_test(NAME wine.session.stop COMMAND sh ${_ravelkin_wine_session} stop ${RAVELKIN_WINE_PREFIX})
set_tests_properties(wine.session.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 240)
set_tests_properties(wine.session.stop PROPERTIES FIXTURES_CLEANUP wine)

# ravelkin_wine_test(NAME SOURCES... [LIBS libs...] [ARGS args...]): one GoogleTest program
# built for Windows, one ctest entry for all its cases (a Wine start per case
# would cost more than the cases themselves).
function(ravelkin_wine_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ARGS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ravelkin_temp_folder GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME win.${name} COMMAND ${name} ${ARG_ARGS})
    set_tests_properties(win.${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows)
endfunction()
