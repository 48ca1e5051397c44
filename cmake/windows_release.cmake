# The shipped .exe: the same bytes from the same commit wherever it is built,
# and symbols kept for crash reports (split off beside it after the link, see
# src/app/windows_program.cmake).

# No build path in the objects: file names relative to the source tree, the
# compile folder as ".". The build folder is mapped last, so a build folder
# inside the source tree is taken for a build folder.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
# The libraries scripts/deps built (libsodium's headers) last of all, so that
# their place, in this checkout or elsewhere, leaves no trace either.
if(RAVELKIN_MINGW_DEPS_PREFIX)
    add_compile_options(-ffile-prefix-map=${RAVELKIN_MINGW_DEPS_PREFIX}=/mingw-deps)
endif()
# No link time in the PE header.
add_link_options(-Wl,--no-insert-timestamp)
# Archives without dates, owners or modes.
foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
    # Release keeps its debug information too; the .exe shipped is stripped of it.
    if(NOT CMAKE_${lang}_FLAGS_RELEASE MATCHES "(^| )-g( |$)")
        set(CMAKE_${lang}_FLAGS_RELEASE "${CMAKE_${lang}_FLAGS_RELEASE} -g")
    endif()
endforeach()
