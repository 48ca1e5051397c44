#include <cstdio>
#include <filesystem>

#include "download/part_file.h"

long long partFileLength(const std::string& path) {
    std::error_code failure;
    if (!std::filesystem::is_regular_file(path, failure)) {
        return -1;
    }
    const auto length = std::filesystem::file_size(path, failure);
    return failure ? 0 : static_cast<long long>(length);
}

void removeIfFile(const std::string& path) {
    std::error_code notAFolder;
    if (!path.empty() && !std::filesystem::is_directory(path, notAFolder)) {
        std::remove(path.c_str());
    }
}
