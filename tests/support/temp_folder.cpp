/*
 * Gives a test its own folder, optionally as the working directory, and helpers to write, read and
 * list files in it. The destructor undoes the constructor: it returns to the old working
 * directory, then removes the folder. Cleanup ignores errors, while setup and writing throw, so a
 * test does not go on without its files.
 */
#include "support/temp_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/unique_temp_folder.h"

namespace fs = std::filesystem;

namespace {

// remove_all cannot enter a folder without permissions; give them back first.
void allowRemoval(const fs::path& root) {
    std::error_code ignored;
    // The root comes first, as the walk below cannot open it without permissions.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto item = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ignored);
         item != fs::recursive_directory_iterator(); item.increment(ignored)) {
        // The walk enters a folder only on the next increment, so its permissions are restored
        // just in time. Links are skipped because the change would reach their targets, which may
        // lie outside the root.
        if (item->is_directory(ignored) && !item->is_symlink(ignored)) {
            fs::permissions(item->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
}

}  // namespace

TempFolder::TempFolder(Entry entry) {
    path_ = makeUniqueTempFolder("ravelkin-test-").string();
    if (entry == ENTER) {
        // Stored only when the folder is entered; an empty previous_ tells the destructor that
        // there is nowhere to go back to.
        previous_ = fs::current_path().string();
        fs::current_path(path_);
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!previous_.empty()) {
        // Must come before the removal: Windows does not delete a process's current folder.
        fs::current_path(previous_, ignored);
    }
    // With an error code, remove_all reports failure as the largest uintmax_t. Only then are
    // permissions repaired and the removal tried once more.
    if (fs::remove_all(path_, ignored) == static_cast<std::uintmax_t>(-1)) {
        allowRemoval(path_);
        fs::remove_all(path_, ignored);
    }
}

std::string TempFolder::write(const std::string& name, const std::string& bytes) const {
    std::string full = file(name);
    writeFile(full, bytes);
    return full;
}

void writeFile(const std::string& path, const std::string& bytes) {
    fs::path target(path);
    if (target.has_parent_path()) {
        // Lets a name such as "a/b.txt" work without the caller making "a" first.
        fs::create_directories(target.parent_path());
    }
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) {
        throw std::runtime_error("writeFile: cannot write " + path);
    }
}

std::optional<std::string> readFile(const std::string& path) {
    std::error_code error;
    // A folder can be opened as a stream on Linux, so it is ruled out here. No value means not
    // readable; an empty file gives an empty string.
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

std::vector<std::string> listFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            // Forward slashes on every platform, so expected names can be written one way.
            files.push_back(fs::relative(item.path(), folder).generic_string());
        }
    }
    // Folder iteration has no set order; sorting makes lists comparable.
    std::sort(files.begin(), files.end());
    return files;
}

std::map<std::string, std::string> readTree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const std::string& name : listFiles(folder)) {
        // A file that cannot be read keeps its name in the map, so it still shows up in a
        // comparison.
        tree[name] = readFile(folder + "/" + name).value_or("<unreadable>");
    }
    return tree;
}
