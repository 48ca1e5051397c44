// Whole-file replacement that a crash or a full disk never leaves half written.
#pragma once

#include <string>
#include <string_view>

// Writes bytes to a scratch file beside path (path + DOWNLOAD_SCRATCH_SUFFIX,
// a name no manifest entry may take), flushes it to the disk and renames it
// over path. On any failure the scratch file is removed, path keeps its old
// content and false is returned; error (when given) then says what failed.
bool writeFileAtomically(const std::string& path, std::string_view bytes,
                         std::string* error = nullptr);
