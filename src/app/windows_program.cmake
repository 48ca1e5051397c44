# The Windows program: a GUI-subsystem .exe (WinMain) showing dialog template 1
# of updater.rc through the Win32 dialog operations, linked statically so that
# it needs only the DLLs every Windows has.
target_sources(ravelkin_dialog PRIVATE thread_start_win32.cpp)

add_library(ravelkin_frontend STATIC dialog_win32.cpp game_start_win32.cpp)
target_link_libraries(ravelkin_frontend PUBLIC ravelkin_dialog comctl32 shell32 user32)

ravelkin_add_programs(WIN32 main_win32.cpp updater.rc)  # dialog template 1, icon group 1
