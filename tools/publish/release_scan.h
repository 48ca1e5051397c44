// The release folder and the output folder of a publish, and the walk of the release into the
// sorted list of files to publish, refusing what the updater cannot install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The folder inside OUT_DIR where the publisher keeps its state and staged streams.
inline constexpr std::string_view PUBLISH_STATE_DIR = ".ravelkin-publish";

// Where a publish reads and writes, as absolute, normal paths.
struct PublishFolders {
    std::string release;     // the release folder, resolved through any links
    std::string outDir;      // OUT_DIR ("out/" named as "out")
    std::string stateDir;    // OUT_DIR/.ravelkin-publish
    std::string stagingDir;  // where the streams of this publish wait for the commit
};

// Resolves the release folder (which must be a readable folder) and the output
// folder (which need not exist yet), and refuses either one inside the other: the
// publish would take in its own streams, or write into its release. False with error.
bool resolvePublishFolders(const std::string& releaseDir, const std::string& outDir,
                           PublishFolders& folders, std::string& error);

struct ReleaseFile {
    std::string name;  // relative, "/" separators: the manifest name and the stream's path
    std::string path;  // the file in the release folder
    std::uint64_t size = 0;
};

// nullptr when a release file may carry this manifest name; else why not. Refuses
// what the updater refuses on any platform (entryNameRefusal with the Windows
// rules: "aux.dat" or "a:b" would never install there) plus the empty name, a comma (the
// manifest's separator) and the publisher's own state folder at the top.
const char* publishNameRefusal(std::string_view name);

// Lists every regular file under root, sorted bytewise by name. Symbolic links,
// devices, sockets and pipes are refused rather than followed: the updater
// installs plain files only, and a link could pull in files from outside the
// release. Every problem found is appended to errors (the walk goes on, so all
// of them are reported at once); true when there was none.
bool scanRelease(const std::string& root, std::vector<ReleaseFile>& files,
                 std::vector<std::string>& errors);
