// ravelkin-publish: turns a release folder into the tree an update server serves.
#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "publish/publisher.h"

namespace {

constexpr const char* USAGE =
    "Usage: ravelkin-publish RELEASE_DIR OUT_DIR [--level N] [--jobs N] [--quiet]\n"
    "\n"
    "Writes OUT_DIR/update.dat and, for every file of RELEASE_DIR, a zlib stream\n"
    "under the same relative name: the tree the updater fetches from its base URL.\n"
    "Publishing again into the same OUT_DIR compresses only files whose size or\n"
    "CRC-32 changed and removes the streams of files that left the release;\n"
    "update.dat is replaced last, in one step. OUT_DIR/.ravelkin-publish holds\n"
    "the publisher's state (it need not be served).\n"
    "\n"
    "  --level N   deflate level 0-9 (default 9)\n"
    "  --jobs N    compress on N threads (default: one per core)\n"
    "  --quiet     print errors only\n"
    "  --help      show this text\n"
    "\n"
    "Exit status: 0 published, 1 publish failed (the old update.dat stays),\n"
    "2 bad arguments.\n";

bool parseInt(std::string_view text, int low, int high, int& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "ravelkin-publish: %s\n%s", message.c_str(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    PublishOptions options;
    bool quiet = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--quiet" || arg == "-q") {
            quiet = true;
        } else if (arg == "--level" || arg == "--jobs") {
            if (i + 1 >= argc) {
                return usageError(std::string(arg) + " needs a number");
            }
            int value = 0;
            bool level = arg == "--level";
            if (!parseInt(argv[++i], level ? 0 : 1, level ? 9 : 1024, value)) {
                return usageError(level ? "--level takes 0 to 9" : "--jobs takes 1 to 1024");
            }
            if (level) {
                options.level = value;
            } else {
                options.jobs = static_cast<unsigned>(value);
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            return usageError("unknown option " + std::string(arg));
        } else if (arg != "--") {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 2) {
        return usageError("expected RELEASE_DIR and OUT_DIR");
    }
    options.releaseDir = positional[0];
    options.outDir = positional[1];
    options.showProgress = !quiet && ::isatty(STDERR_FILENO);

    PublishSummary summary;
    std::vector<std::string> errors;
    if (!publishRelease(options, summary, errors)) {
        for (const std::string& error : errors) {
            std::fprintf(stderr, "ravelkin-publish: %s\n", error.c_str());
        }
        std::fprintf(stderr, "ravelkin-publish: publish failed; %s/update.dat was not replaced\n",
                     options.outDir.c_str());
        return 1;
    }
    if (!quiet) {
        for (const std::string& name : summary.compressed) {
            std::printf("compressed %s\n", name.c_str());
        }
        for (const std::string& name : summary.removed) {
            std::printf("removed %s\n", name.c_str());
        }
        std::printf(
            "Published %zu files into %s: %zu compressed, %zu unchanged, %zu removed; %llu bytes "
            "as %llu\n",
            summary.manifest.size(), options.outDir.c_str(), summary.compressed.size(),
            summary.kept.size(), summary.removed.size(),
            static_cast<unsigned long long>(summary.totalSize),
            static_cast<unsigned long long>(summary.totalCompressed));
    }
    return 0;
}
