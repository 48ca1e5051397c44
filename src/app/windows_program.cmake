# The Windows program: a GUI-subsystem .exe (WinMain) showing dialog template 1
# of updater.rc through the Win32 dialog operations (src/window), linked
# statically so that it needs only the DLLs every Windows has.

# The manifest carries the version as Windows writes it, four numbers.
set(RAVELKIN_MANIFEST_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
configure_file(updater.manifest.in updater.manifest @ONLY)
set_source_files_properties(updater.rc PROPERTIES
    OBJECT_DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/updater.manifest)

# Dialog template 1, icon group 1, the manifest and the version block.
ravelkin_add_programs(WIN32 main_win32.cpp updater.rc)
foreach(program ravelkin-updater ravelkin-updater-testable)
    target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
    target_compile_definitions(${program} PRIVATE
        RAVELKIN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
        RAVELKIN_VERSION_MINOR=${PROJECT_VERSION_MINOR}
        RAVELKIN_VERSION_PATCH=${PROJECT_VERSION_PATCH})
endforeach()

# What a studio ships is stripped; its symbols stay beside it in
# ravelkin-updater.exe.debug, which the .exe names (with its CRC-32) for a
# debugger or a crash report tool. The test build keeps its symbols inside.
# objcopy writes the time into a PE header it rewrites unless SOURCE_DATE_EPOCH
# says which: 0, as the linker left it.
set(_ravelkin_objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
add_custom_command(TARGET ravelkin-updater POST_BUILD
    COMMAND ${_ravelkin_objcopy} --only-keep-debug $<TARGET_FILE:ravelkin-updater>
        $<TARGET_FILE:ravelkin-updater>.debug
    COMMAND ${_ravelkin_objcopy} --strip-all
        --add-gnu-debuglink=$<TARGET_FILE:ravelkin-updater>.debug $<TARGET_FILE:ravelkin-updater>
    VERBATIM)
