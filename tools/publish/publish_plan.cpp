/*
 * Works out what an earlier publish left in the output folder, which of its streams can be reused,
 * and how the folder is brought to the new release. findPreviousPublish loads the old manifest and
 * settings, which mayKeepStream and reusableLine compare with the new files. putStreamsInPlace
 * then moves staged streams to their final names, and removeLeftStreams deletes those the release
 * no longer has. The two share LeftStreams: the first marks what it had to delete early, and the
 * second relies on those marks, so they run in that order.
 */
#include "publish/publish_plan.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// Creates the folders of OUT_DIR/name (not the file itself).
bool makeParents(const std::string& outDir, const std::string& name, std::string& error) {
    // For "a/b/c.bin" this creates a/b; folders that already exist are no error, and a name
    // without a slash needs none.
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        return true;
    }
    std::error_code ec;
    fs::create_directories(outDir + "/" + name.substr(0, slash), ec);
    if (ec) {
        error = "cannot create the folder of " + outDir + "/" + name + ": " + ec.message();
        return false;
    }
    return true;
}

// Deletes the piece index of OUT_DIR/name; one that is not there (or whose
// folder is a file now) is no error.
bool removeIndexOf(const std::string& outDir, const std::string& name, std::string& error) {
    const std::string path = outDir + "/" + name + std::string(PIECE_INDEX_SUFFIX);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
    return true;
}

// A folder that cannot be read counts as not empty, so findPreviousPublish refuses it rather than
// taking it for a fresh one.
bool folderIsEmpty(const std::string& path) {
    std::error_code ec;
    return fs::is_empty(path, ec) && !ec;
}

}  // namespace

PreviousPublish loadPreviousPublish(const std::string& outDir) {
    PreviousPublish previous;
    std::string text;
    struct stat info {};
    if (::stat((outDir + "/update.dat").c_str(), &info) == 0) {
        // Set even when the file cannot be read: the folder is still recognised as a publish, just
        // with no lines to reuse.
        previous.found = true;
        if (readSmallFile(outDir + "/update.dat", text)) {
            previous.lines = parseManifest(text);
        }
    }
    std::string stateDir = outDir + "/" + std::string(PUBLISH_STATE_DIR);
    if (::stat(stateDir.c_str(), &info) == 0) {
        // The state folder alone is enough, so a folder with no update.dat yet is not refused as
        // foreign.
        previous.found = true;
    }
    // Reads what formatPublishState writes, such as "level 9\npieces 1048576\n". The number starts
    // at offset 6, right after "level ".
    if (readSmallFile(stateDir + "/state", text) && text.rfind("level ", 0) == 0) {
        int level = -1;
        auto [end, ec] = std::from_chars(text.data() + 6, text.data() + text.size(), level);
        // The end is tested before *end is read, and the newline must follow directly, so "level
        // 9x" is not taken as 9.
        if (ec == std::errc() && end != text.data() + text.size() && *end == '\n' && level >= 0 &&
            level <= 9) {
            previous.level = level;
        }
        constexpr std::string_view PIECES = "pieces ";
        std::size_t line = text.find('\n');
        // line + 1 is at most the text's size, which compare allows; a text that ends there just
        // does not match.
        if (line != std::string::npos && text.compare(line + 1, PIECES.size(), PIECES) == 0) {
            const char* first = text.data() + line + 1 + PIECES.size();
            std::uint64_t pieceBytes = 0;
            auto [pieceEnd, pieceEc] =
                std::from_chars(first, text.data() + text.size(), pieceBytes);
            previous.pieceBytes = pieceEc == std::errc() ? pieceBytes : 0;  // 0 matches none
        }
    }
    return previous;
}

bool findPreviousPublish(const std::string& outDir, PreviousPublish& previous, std::string& error) {
    // Cleared first, so a missing output folder yields an empty result instead of what the caller
    // had before.
    previous = {};
    std::error_code ec;
    if (!fs::exists(outDir, ec)) {
        return true;
    }
    if (!fs::is_directory(outDir, ec)) {
        error = "output folder " + outDir + " is not a folder";
        return false;
    }
    previous = loadPreviousPublish(outDir);
    // An empty folder is accepted as new; other contents without signs of a publish are refused,
    // so that streams are not mixed with unrelated files.
    if (!previous.found && !folderIsEmpty(outDir)) {
        error = "output folder " + outDir +
                " is not empty and holds no earlier publish; choose a new or empty folder";
        return false;
    }
    return true;
}

// Compares only settings and size, so it needs no digest of the source. A true result means the
// stream may fit; reusableLine settles it with the CRC.
bool mayKeepStream(const PreviousPublish& previous, const ReleaseFile& file, int level,
                   std::uint64_t pieceBytes) {
    auto it = previous.lines.find(file.name);
    return previous.level == level && previous.pieceBytes == pieceBytes &&
           it != previous.lines.end() && it->second.size == file.size;
}

// loadPreviousPublish depends on this layout: the level line first, ended by a newline, then the
// pieces line.
std::string formatPublishState(int level, std::uint64_t pieceBytes) {
    return "level " + std::to_string(level) + "\npieces " + std::to_string(pieceBytes) + "\n";
}

const ManifestLine* reusableLine(const PreviousPublish& previous, const std::string& name,
                                 const SourceDigest& digest, int level, std::uint64_t pieceBytes) {
    if (previous.level != level || previous.pieceBytes != pieceBytes) {
        return nullptr;
    }
    auto it = previous.lines.find(name);
    if (it == previous.lines.end() || it->second.size != digest.size ||
        it->second.crc != digest.crc) {
        return nullptr;
    }
    // Points into previous.lines, so it is valid only while that map keeps the entry.
    return &it->second;
}

std::vector<std::string> leftNames(const PreviousPublish& previous,
                                   const std::vector<ReleaseFile>& files) {
    // The views refer to the names inside files, which outlive this local set.
    std::set<std::string_view> current;
    for (const ReleaseFile& file : files) {
        current.insert(file.name);
    }
    std::vector<std::string> left;
    for (const auto& [name, line] : previous.lines) {
        // These names were read from disk and are later joined to outDir for deletion, so one that
        // publishNameRefusal objects to is not listed.
        if (!current.contains(name) && publishNameRefusal(name) == nullptr) {
            left.push_back(name);
        }
    }
    return left;
}

// True when one name would have to be a folder of the other: "a" and "a/b" collide, while "a" and
// "ab", or two equal names, do not.
bool namesCollide(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.size() > shorter.size() && longer[shorter.size()] == '/' &&
           longer.compare(0, shorter.size(), shorter) == 0;
}

bool removeStream(const std::string& outDir, const std::string& name, std::string& error) {
    std::string path = outDir + "/" + name;
    struct stat info {};
    // lstat does not follow links, so a link to a folder is unlinked like a file.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;  // a folder of the new release now stands there
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
    // Walks up from the file: "a/b/c" tries a/b, then a, and ends there, so outDir itself is never
    // removed. rmdir takes only empty folders, which protects those still in use.
    std::string folder = name;
    for (std::size_t slash = folder.rfind('/'); slash != std::string::npos;
         slash = folder.rfind('/')) {
        folder.resize(slash);
        if (::rmdir((outDir + "/" + folder).c_str()) != 0) {
            break;  // not empty (or already gone): the folders above are not empty either
        }
    }
    return true;
}

bool putStreamsInPlace(const std::string& outDir, const std::vector<FileWork>& work,
                       const std::vector<std::size_t>& staged, LeftStreams& left,
                       std::string& error) {
    // Starts with no name marked, whatever an earlier call left here.
    left.removed.assign(left.names.size(), false);
    for (std::size_t index : staged) {
        const FileWork& item = work[index];
        const std::string& name = item.file->name;
        // Has to come before makeParents and rename: an old file "a" blocks the folder for "a/b",
        // and an old "a/b" keeps a folder where the file "a" must go.
        for (std::size_t j = 0; j < left.names.size(); ++j) {
            if (!left.removed[j] && namesCollide(left.names[j], name)) {
                // The index goes with its stream, or their folder stays in the way.
                if (!removeIndexOf(outDir, left.names[j], error) ||
                    !removeStream(outDir, left.names[j], error)) {
                    return false;
                }
                left.removed[j] = true;
            }
        }
        std::string target = outDir + "/" + name;
        if (!makeParents(outDir, name, error)) {
            return false;
        }
        // rename replaces an old stream of the same name in one step, so a reader sees either the
        // old file or the new one.
        if (::rename(item.staged.c_str(), target.c_str()) != 0) {
            error = "cannot put " + target + " in place: " + errnoText();
            return false;
        }
        const std::string indexTarget = target + std::string(PIECE_INDEX_SUFFIX);
        if (item.indexed && ::rename((item.staged + std::string(PIECE_INDEX_SUFFIX)).c_str(),
                                     indexTarget.c_str()) != 0) {
            error = "cannot put " + indexTarget + " in place: " + errnoText();
            return false;
        }
    }
    // An index that no longer fits its stream goes: the file shrank below the bound.
    for (const FileWork& item : work) {
        // Covers all of work and not just the staged entries, so kept streams lose an outdated
        // index too.
        if (!item.indexed && !removeIndexOf(outDir, item.file->name, error)) {
            return false;
        }
    }
    return true;
}

bool removeLeftStreams(const std::string& outDir, LeftStreams& left,
                       std::vector<std::string>& removed, std::string& error) {
    // resize, unlike assign, keeps the marks made by putStreamsInPlace and only adds missing ones
    // as false.
    left.removed.resize(left.names.size(), false);
    for (std::size_t j = 0; j < left.names.size(); ++j) {
        if (!removeIndexOf(outDir, left.names[j], error)) {
            return false;
        }
        // A marked stream must be skipped: if "a/b" made way for a new file "a", unlinking it
        // again would fail with ENOTDIR, which removeStream reports as an error.
        if (!left.removed[j] && !removeStream(outDir, left.names[j], error)) {
            return false;
        }
        left.removed[j] = true;
        // Also lists names whose stream was deleted earlier. After a failure it holds just the
        // names finished so far.
        removed.push_back(left.names[j]);
    }
    return true;
}
