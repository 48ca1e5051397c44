#include "publish/publish_plan.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>

#include "update/unique_fd.h"

PreviousPublish loadPreviousPublish(const std::string& outDir) {
    PreviousPublish previous;
    std::string text;
    struct stat info {};
    if (::stat((outDir + "/update.dat").c_str(), &info) == 0) {
        previous.found = true;
        if (readSmallFile(outDir + "/update.dat", text)) {
            previous.lines = parseManifest(text);
        }
    }
    std::string stateDir = outDir + "/" + std::string(PUBLISH_STATE_DIR);
    if (::stat(stateDir.c_str(), &info) == 0) {
        previous.found = true;
    }
    if (readSmallFile(stateDir + "/state", text) && text.rfind("level ", 0) == 0) {
        int level = -1;
        auto [end, ec] = std::from_chars(text.data() + 6, text.data() + text.size(), level);
        if (ec == std::errc() && end != text.data() + text.size() && *end == '\n' && level >= 0 &&
            level <= 9) {
            previous.level = level;
        }
        constexpr std::string_view PIECES = "pieces ";
        std::size_t line = text.find('\n');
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
    return &it->second;
}

std::vector<std::string> leftNames(const PreviousPublish& previous,
                                   const std::vector<ReleaseFile>& files) {
    std::set<std::string_view> current;
    for (const ReleaseFile& file : files) {
        current.insert(file.name);
    }
    std::vector<std::string> left;
    for (const auto& [name, line] : previous.lines) {
        if (!current.contains(name) && publishNameRefusal(name) == nullptr) {
            left.push_back(name);
        }
    }
    return left;
}

bool namesCollide(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.size() > shorter.size() && longer[shorter.size()] == '/' &&
           longer.compare(0, shorter.size(), shorter) == 0;
}

bool removeStream(const std::string& outDir, const std::string& name, std::string& error) {
    std::string path = outDir + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;  // a folder of the new release now stands there
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove " + path + ": " + errnoText();
        return false;
    }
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
