/*
 * Turns a publish's two folder arguments into checked absolute paths and its release tree into one
 * list of files sorted by name. The two steps are separate calls: resolvePublishFolders gives the
 * root that scanRelease then walks. The walk goes down folder by folder, and puts each entry
 * either into the file list or, with a reason, into the error list, so one bad entry does not hide
 * the next. Names are judged by publishNameRefusal as whole relative paths, just before a file is
 * listed.
 */
#include "publish/release_scan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/unique_fd.h"
#include "formats/entry_name.h"
#include "log/log_safe_name.h"

namespace fs = std::filesystem;

namespace {

// Compares whole path components, not characters: "/srv/out2" is not inside "/srv/out", but
// "/srv/out/a" is. Equal paths count as inside. Both paths must already be absolute and normal,
// since a ".." would be compared as a plain name.
bool isInside(const fs::path& inner, const fs::path& outer) {
    auto [innerEnd, outerEnd] =
        std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
    return outerEnd == outer.end();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

void walk(const std::string& root, const std::string& prefix, std::vector<ReleaseFile>& files,
          std::vector<std::string>& errors) {
    std::string dirPath = prefix.empty() ? root : root + "/" + prefix;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(dirPath.c_str()));
    if (!dir) {
        errors.push_back("cannot read folder " + logSafeName(dirPath) + ": " + errnoText());
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end of the folder and on an error, and only errno tells
    // them apart. It is cleared again before each further call because the work in the loop may
    // set it.
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        errors.push_back("cannot read folder " + logSafeName(dirPath) + ": " + errnoText());
        return;
    }
    // Closed before the recursion, so a deep tree does not hold one open descriptor per level.
    dir.reset();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        std::string path = root + "/" + relative;
        struct stat info {};
        // lstat, not stat: stat would report a link's target, and the link test below would never
        // match.
        if (::lstat(path.c_str(), &info) != 0) {
            errors.push_back("cannot read " + logSafeName(path) + ": " + errnoText());
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            walk(root, relative, files, errors);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            errors.push_back(logSafeName(relative) +
                             ": symbolic link (the updater installs regular files only; "
                             "replace the link with the file it points to)");
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            errors.push_back(logSafeName(relative) + ": not a regular file");
            continue;
        }
        // Only files get here, so a folder's name is checked as part of the paths below it, and a
        // folder without files adds neither an entry nor an error.
        if (const char* reason = publishNameRefusal(relative)) {
            errors.push_back(logSafeName(relative) + ": name the updater would refuse (" + reason +
                             ")");
            continue;
        }
        files.push_back(ReleaseFile{relative, path, static_cast<std::uint64_t>(info.st_size)});
    }
}

}  // namespace

bool resolvePublishFolders(const std::string& releaseDir, const std::string& outDir,
                           PublishFolders& folders, std::string& error) {
    std::error_code ec;
    fs::path release = fs::canonical(releaseDir, ec);
    if (ec || !fs::is_directory(release)) {
        error = "release folder " + releaseDir + " is not a readable folder";
        return false;
    }
    // Links are resolved in the part of the path that exists and the rest is kept as written, so a
    // new output folder can still be compared with the release folder.
    fs::path out = fs::weakly_canonical(fs::absolute(outDir), ec);
    if (ec) {
        error = "cannot resolve output folder " + outDir + ": " + ec.message();
        return false;
    }
    out = out.lexically_normal();
    if (out.filename().empty()) {
        out = out.parent_path();  // "out/" names the same folder as "out"
    }
    // This first test also catches the same folder given for both, as equal paths count as inside.
    if (isInside(out, release)) {
        error = "output folder " + out.string() + " is inside the release folder " +
                release.string() + " (it would publish itself)";
        return false;
    }
    if (isInside(release, out)) {
        error =
            "release folder " + release.string() + " is inside the output folder " + out.string();
        return false;
    }
    folders.release = release.string();
    folders.outDir = out.string();
    folders.stateDir = folders.outDir + "/" + std::string(PUBLISH_STATE_DIR);
    folders.stagingDir = folders.stateDir + "/staging";
    return true;
}

const char* publishNameRefusal(std::string_view name) {
    if (name.empty()) {
        return "empty name";
    }
    // The updater's Windows rules, wherever the publisher runs: they refuse all
    // that the POSIX ones do and more, and a release must install on Windows too.
    if (const char* reason = entryNameRefusal(name, NameRules::WINDOWS)) {
        return reason;
    }
    if (name.find(',') != std::string_view::npos) {
        return "comma in name";
    }
    // Without a "/" find gives npos and substr keeps the whole name, so a plain file with the
    // state folder's name is refused too. The same name deeper down, as in
    // "a/.ravelkin-publish/b", passes this test.
    std::string_view top = name.substr(0, name.find('/'));
    if (top == PUBLISH_STATE_DIR) {
        return "name of the publisher's own folder";
    }
    return nullptr;
}

bool scanRelease(const std::string& root, std::vector<ReleaseFile>& files,
                 std::vector<std::string>& errors) {
    // The caller's list may already hold errors, so success is judged by whether it grew, not by
    // whether it is empty.
    std::size_t errorsBefore = errors.size();
    files.clear();
    walk(root, "", files, errors);
    // Folder-by-folder sorting is not bytewise sorting of full names ("a/b" vs "a-c").
    std::sort(files.begin(), files.end(),
              [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; });
    return errors.size() == errorsBefore;
}
