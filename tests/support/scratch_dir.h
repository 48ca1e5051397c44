// A temporary folder per test, removed with everything in it; optionally the working directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/unique_temp_folder.h"

class ScratchDir {
  public:
    // Creates a fresh folder under the system's temp dir; enter makes it the cwd
    // until destruction.
    explicit ScratchDir(bool enter = false) {
        path_ = makeUniqueTempFolder("ravelkin-");
        if (enter) {
            previous_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!previous_.empty()) {
            std::filesystem::current_path(previous_, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes bytes to name (relative to the folder) and returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string full = file(name);
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

    // The whole content of a file; empty when it cannot be read.
    static std::string read(const std::string& fullPath) {
        std::ifstream in(fullPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};
