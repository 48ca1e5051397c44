// When the updater program loads GTK: only with a display, only from the window module beside the
// program, and without the module it falls back to the terminal mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app/updater_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned EXIT_TIMEOUT_MS = 30000;
constexpr const char* MODULE_NAME = "ravelkin-updater-gtk.so";
// A display name no X server here answers to: the module is loaded, its window cannot open.
constexpr const char* DEAD_DISPLAY = ":9999";

// What the dynamic loader reported (LD_DEBUG=files) for every process of one run.
std::string loaderReport(const std::string& folder) {
    std::string report;
    for (const auto& entry : fs::directory_iterator(folder)) {
        report += readFile(entry.path().string()).value_or("");
    }
    return report;
}

bool mentions(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class WindowModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(loaderLog_);
        game_.publish({a_});
    }

    // Runs program with args in the game folder, the loader reporting into loaderLog_.
    std::unique_ptr<ChildProcess> run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& display,
                                      const std::string& libraryPath = "") {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<ChildProcess>(
            argv,
            environmentWith({{"RAVELKIN_TEST_BASE_URL", game_.server.baseUrl()},
                             {"DISPLAY", display},
                             {"WAYLAND_DISPLAY", ""},
                             {"GDK_BACKEND", display.empty() ? "" : "x11"},
                             {"NO_AT_BRIDGE", "1"},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"LD_LIBRARY_PATH", libraryPath},
                             {"LD_DEBUG", "files"},
                             {"LD_DEBUG_OUTPUT", loaderLog_ + "/ld"}}),
            ChildStdio::NULL_INPUT_PIPED_ERROR);
        child->wait(EXIT_TIMEOUT_MS);
        return child;
    }

    GameFolder game_;
    const std::string loaderLog_ = game_.folder.path() + "/loader-log";
    const PackedFile a_ = packFile("a.pak", noiseBytes(50000, 5));
};

TEST_F(WindowModuleTest, WithoutADisplayNeitherTheModuleNorGtkIsLoaded) {
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(args.empty() ? "an update run" : args[0]);
        auto updater = run(updaterPath(), args, "");
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        const std::string report = loaderReport(loaderLog_);
        ASSERT_TRUE(mentions(report, "libc.so")) << "no loader report";
        EXPECT_FALSE(mentions(report, "libgtk-3")) << report;
        EXPECT_FALSE(mentions(report, "dynamically loaded")) << report;
    }
    EXPECT_TRUE(game_.gameStarted());
    EXPECT_EQ(readFile(a_.name), a_.plain);
}

// The program copied into a folder of its own, with what that folder holds in the module's place.
struct ModuleCase {
    const char* name;
    std::function<void(const std::string& modulePath)> place;
    bool gtkLoaded;    // the module was taken (its window then fails on the dead display)
    const char* note;  // what the program says on standard error
};

TEST_F(WindowModuleTest, WithADisplayOnlyAGoodModuleBesideTheProgramIsLoaded) {
    const std::vector<ModuleCase> cases = {
        {"beside the program", [](const std::string& path) { fs::copy_file(MODULE_PATH, path); },
         true, ""},
        {"missing", [](const std::string&) {}, false, "No such file or directory"},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }, false,
         "is not a regular file"},
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         false, "is not a regular file"},
        {"not a shared object",
         [](const std::string& path) {
             writeFile(path,
                       "\x7f"
                       "ELF but not really");
         },
         false, "no window"},
        {"from another build",
         [](const std::string& path) { fs::copy_file(OTHER_BUILD_MODULE_PATH, path); }, true,
         "is from another build"},
    };
    // The game folder, the working directory and LD_LIBRARY_PATH hold a working module in every
    // case: none of them is ever looked at.
    fs::copy_file(MODULE_PATH, MODULE_NAME);
    const std::string gameFolder = game_.folder.path();

    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bin = gameFolder + "/bin-" + std::to_string(&c - cases.data());
        fs::create_directory(bin);
        const std::string program = bin + "/ravelkin-updater-testable";
        fs::copy_file(updaterPath(), program);
        fs::permissions(program, fs::perms::owner_all);
        c.place(bin + "/" + MODULE_NAME);
        fs::remove(GAME_MARKER);
        fs::remove_all(loaderLog_);
        fs::create_directory(loaderLog_);

        auto updater = run(program, {}, DEAD_DISPLAY, gameFolder);
        EXPECT_EQ(updater->wait(EXIT_TIMEOUT_MS), 0) << updater->output();
        EXPECT_TRUE(game_.gameStarted());
        const std::string report = loaderReport(loaderLog_);
        ASSERT_TRUE(mentions(report, "libc.so")) << "no loader report";
        EXPECT_EQ(mentions(report, "libgtk-3"), c.gtkLoaded) << report;
        // The terminal mode took over.
        EXPECT_TRUE(mentions(updater->output(), "Updating update.dat")) << updater->output();
        EXPECT_TRUE(mentions(updater->output(), c.note)) << updater->output();
    }
}

}  // namespace
