// A fresh, uniquely named folder under the system's temp dir (mkdtemp on every platform).
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

// Creates "<temp dir>/<prefix>XXXXXX" with six random characters and returns its path.
inline std::filesystem::path makeUniqueTempFolder(const std::string& prefix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random{std::random_device{}()};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += LETTERS[random() % (sizeof LETTERS - 1)];
        }
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error)) {
            return base / name;
        }
    }
    throw std::runtime_error("cannot create a temp folder under " + base.string());
}
