// Servers that send too much: bodies that never end, streams that inflate to gigabytes,
// manifests of commas. Every run ends, exits 0 and leaves no file past its bound.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "support/test_deadline.h"
#include "support/test_http_server.h"
#include "update/update_run.h"

namespace {

// A flat manifest reader stays far below this; the unbounded one took 1.1 GB.
// Sanitizers add their shadow memory and quarantine to every process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long PEAK_RSS_BOUND_KIB = 256 * 1024;
#else
constexpr long PEAK_RSS_BOUND_KIB = 64 * 1024;
#endif

namespace fs = std::filesystem;

std::string pre(const std::string& name) {
    return "Invalid Pre-Decompression Size:  Error updating " + name;
}
std::string post(const std::string& name) {
    return "Invalid Post-Decompression Size:  Error updating " + name;
}

class HostileServerTest : public ServedUpdateTest {};

TEST_F(HostileServerTest, AStreamThatInflatesPastItsSizeIsStoppedAndRefused) {
    const std::string bomb = zlibZeros(64LL << 20);  // 64 MiB of zeros in 64 KiB
    server.setFile("bomb.pak", bomb);
    writeFile("bomb.pak", "the old bomb.pak");
    PackedFile good = packFile("good.pak", noiseBytes(3000, 1));
    publish(good);
    setManifest({"bomb.pak," + std::to_string(bomb.size()) + ",1000,0", good.line});

    runUpdate(nullptr);
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{"Invalid Decompressed Size:  Error updating bomb.pak",
                                        post("bomb.pak")}));
    EXPECT_EQ(readFile("bomb.pak"), "the old bomb.pak");
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(listFiles(),
              (std::vector<std::string>{FIXED_LOG_NAME, "bomb.pak", "good.pak", "update.dat"}));
}

TEST_F(HostileServerTest, ALineTooLongIsRefusedWithItsNameCutShortAndExtraFieldsAreDropped) {
    PackedFile good = packFile("good.pak", noiseBytes(3000, 2));
    PackedFile wide = packFile("wide.pak", noiseBytes(3000, 3));
    publish(good);
    publish(wide);
    const std::string longName(70000, 'n');
    setManifest({
        longName + ",1,2,3",
        wide.line + std::string(60000, ','),  // fits the line limit: the commas are dropped
        std::string(100000, ','),
        good.line,
    });

    runUpdate(nullptr);
    EXPECT_EQ(fixedLogEntries(),
              (std::vector<std::string>{
                  "Invalid manifest line:  Error updating " + std::string(256, 'n') + "...",
                  "Invalid manifest line:  Error updating "}));
    EXPECT_EQ(readFile(wide.name), wide.plain);
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"/updates/update.dat", "/updates/wide.pak",
                                        "/updates/good.pak"}));
}

// A manifest of nothing but bad lines adds a bounded part to the day's log per run.
TEST_F(HostileServerTest, OneRunLogsAtMostAThousandEntriesFailures) {
    std::string manifest;
    for (int i = 0; i < 5000; ++i) {
        manifest += "bad" + std::to_string(i) + "\n";
    }
    server.setFile("update.dat", manifest);
    std::vector<std::string> once;
    for (int i = 0; i < 1000; ++i) {
        once.push_back("Invalid manifest line:  Error updating bad" + std::to_string(i));
    }
    once.push_back("Further errors of this run are not logged");

    runUpdate(nullptr);
    EXPECT_EQ(fixedLogEntries(), once);
    // The next run logs its own.
    runUpdate(nullptr);
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(fixedLogEntries(), twice);
}

// Every line the run writes for an entry counts toward the bound, whichever
// step writes it: one big entry listed many times, whose index is refused and
// whose stream is not there, writes four lines each time.
TEST_F(HostileServerTest, EveryLineAboutAnEntryCountsTowardTheBound) {
    buildSettings().readPieceIndexes = true;
    const std::string name = "big.pak";
    const std::string line = name + ",1000," + std::to_string(9 << 20) + ",0";
    writeFile(name, "the old big.pak");  // an old copy: its piece index is tried
    server.setFile(name + ".rvk-pieces", "not an index");
    std::vector<std::string> lines(300, line);
    setManifest(lines);
    const std::vector<std::string> oneEntry = {
        "Piece update of big.pak not used (piece index refused: not a piece index):  fetching "
        "it whole",
        pre(name), "Invalid Compressed Data:  Error updating big.pak", post(name)};

    runUpdate(nullptr);
    const std::vector<std::string> entries = fixedLogEntries();
    ASSERT_EQ(entries.size(), 1001u);
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(entries[i], oneEntry[i % oneEntry.size()]) << "line " << i;
    }
    EXPECT_EQ(entries.back(), "Further errors of this run are not logged");
    EXPECT_EQ(readFile(name), "the old big.pak");
}

// --- whole runs in a process of their own, under limits ---

struct ChildResult {
    std::optional<int> exitCode;  // nullopt: killed by a signal or timed out
    int signal = 0;
    long peakRssKiB = 0;
};

// Runs one update in folder against baseUrl, under prlimit with the given file
// size limit. Waits up to timeoutMs; a child still running then is killed.
// Forked, not spawned: a spawned child's peak RSS would start at this
// process's own peak, a forked one's at what this process holds right now.
ChildResult runChild(const std::string& folder, const std::string& baseUrl, long long fsizeBytes,
                     unsigned timeoutMs = 60000) {
    std::vector<std::string> arguments = {"prlimit", "--fsize=" + std::to_string(fsizeBytes),
                                          RUN_UPDATE_CHILD, folder, baseUrl};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ChildResult result;
    pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "cannot fork";
        return result;
    }
    int status = 0;
    rusage usage{};
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (::wait4(child, &status, WNOHANG, &usage) == child) {
            break;
        }
        if (deadline.passed()) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            ADD_FAILURE() << "the run did not end in " << scaledMs(timeoutMs).count() << " ms";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.peakRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// The messages of the child's log (dated today) in folder, in order.
std::vector<std::string> childLogEntries(const std::string& folder = ".") {
    std::vector<std::string> entries;
    for (const std::string& file : listFiles(folder)) {
        if (!file.ends_with(".log")) {
            continue;
        }
        std::string text = readFile(folder + "/" + file).value_or("");
        for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) {
            at += 2;
            std::size_t end = text.find("\r\n", at);
            std::string entry =
                text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::size_t dash = entry.find(" - ");
            entries.push_back(dash == std::string::npos ? entry : entry.substr(dash + 3));
        }
    }
    return entries;
}

// Every file the run may write stays far below this: the manifest limit and a little.
constexpr long long FILE_SIZE_LIMIT = 24LL << 20;

TEST_F(HostileServerTest, UnderAFileSizeLimitEndlessBodiesAndBombsEndTheRunWell) {
    PackedFile endless = packFile("endless.pak", noiseBytes(5000, 4));
    PackedFile good = packFile("good.pak", noiseBytes(5000, 5));
    const std::string bomb = zlibZeros(256LL << 20);
    server.setFile(endless.name, endless.compressed);
    server.setFault(endless.name, ServeFault::endless());
    server.setFile("bomb.pak", bomb);
    publish(good);
    writeFile(endless.name, "the old endless.pak");
    writeFile("bomb.pak", "the old bomb.pak");

    // A manifest that never ends: cut off at the build's limit, then removed.
    server.setFile("update.dat", good.line + "\n");
    server.setFault("update.dat", ServeFault::endless());
    ChildResult first = runChild(folder.path(), server.baseUrl(), FILE_SIZE_LIMIT);
    EXPECT_EQ(first.exitCode, 0) << "signal " << first.signal;
    EXPECT_EQ(childLogEntries(),
              (std::vector<std::string>{"Unable to fetch update.dat: more than 16777216 bytes",
                                        "Unable to open update.dat"}));
    EXPECT_FALSE(fs::exists("update.dat"));

    // Entries whose bodies never end or inflate to 256 MiB.
    for (const std::string& file : listFiles()) {
        if (file.ends_with(".log")) {
            fs::remove(file);
        }
    }
    server.clearFaults();
    server.setFault(endless.name, ServeFault::endless());
    setManifest({endless.line, "bomb.pak," + std::to_string(bomb.size()) + ",1000,0", good.line});
    ChildResult second = runChild(folder.path(), server.baseUrl(), FILE_SIZE_LIMIT);
    EXPECT_EQ(second.exitCode, 0) << "signal " << second.signal;
    EXPECT_EQ(childLogEntries(),
              (std::vector<std::string>{pre(endless.name), post(endless.name),
                                        "Invalid Decompressed Size:  Error updating bomb.pak",
                                        post("bomb.pak")}));
    EXPECT_EQ(readFile(endless.name), "the old endless.pak");
    EXPECT_EQ(readFile("bomb.pak"), "the old bomb.pak");
    EXPECT_EQ(readFile(good.name), good.plain);
    EXPECT_FALSE(fs::exists("temp"));
    for (const std::string& file : listFiles()) {
        EXPECT_LT(static_cast<long long>(fs::file_size(file)), 1LL << 20) << file;
    }
}

// Writes count copies of byte to path, piece by piece: the test itself must
// stay small, as a forked child's peak RSS starts from it.
void writeRepeated(const std::string& path, std::string head, char byte, std::size_t count,
                   std::string tail) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string piece(64 * 1024, byte);
    std::fwrite(head.data(), 1, head.size(), file);
    for (std::size_t left = count; left > 0;) {
        std::size_t length = std::min(left, piece.size());
        std::fwrite(piece.data(), 1, length, file);
        left -= length;
    }
    std::fwrite(tail.data(), 1, tail.size(), file);
    ASSERT_EQ(std::fclose(file), 0);
}

// Memory, not time: a manifest of commas must not cost a string per comma.
TEST_F(HostileServerTest, AManifestOfCommasKeepsThePeakMemoryFlat) {
    PackedFile good = packFile("good.pak", noiseBytes(3000, 6));
    fs::create_directories("game");
    fs::create_directories("served");
    writeFile("served/good.pak", good.compressed);
    server.serveFolder(folder.path() + "/served");
    const std::string game = folder.path() + "/game";

    // One line of 15 MiB, just within the manifest limit, then a real entry.
    writeRepeated("served/update.dat", "x", ',', 15 << 20, "\n" + good.line + "\n");
    ChildResult commas = runChild(game, server.baseUrl(), FILE_SIZE_LIMIT);
    EXPECT_EQ(commas.exitCode, 0) << "signal " << commas.signal;
    EXPECT_LT(commas.peakRssKiB, PEAK_RSS_BOUND_KIB) << "peak RSS " << commas.peakRssKiB << " KiB";
    EXPECT_EQ(childLogEntries(game),
              std::vector<std::string>{"Invalid manifest line:  Error updating x"});
    EXPECT_EQ(readFile("game/good.pak"), good.plain);

    // Twice the limit: refused before it is read at all.
    for (const std::string& file : listFiles(game)) {
        if (file.ends_with(".log")) {
            fs::remove(game + "/" + file);
        }
    }
    writeRepeated("served/update.dat", "", ',', 30 << 20, "");
    ChildResult refused = runChild(game, server.baseUrl(), FILE_SIZE_LIMIT);
    EXPECT_EQ(refused.exitCode, 0) << "signal " << refused.signal;
    EXPECT_LT(refused.peakRssKiB, PEAK_RSS_BOUND_KIB)
        << "peak RSS " << refused.peakRssKiB << " KiB";
    EXPECT_EQ(childLogEntries(game),
              (std::vector<std::string>{"Unable to fetch update.dat: more than 16777216 bytes",
                                        "Unable to open update.dat"}));
    EXPECT_FALSE(fs::exists(game + "/update.dat"));
    RecordProperty("peakRssKiB", std::to_string(std::max(commas.peakRssKiB, refused.peakRssKiB)));
}

}  // namespace
