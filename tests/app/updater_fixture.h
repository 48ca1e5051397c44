// What the tests of the updater program share: a game folder, a server with a manifest, the
// program's environment.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/child_process.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"

// The test build of the updater (RAVELKIN_TEST_BASE_URL honoured).
inline std::string updaterPath() {
    return RAVELKIN_UPDATER_PATH;
}

// What the game writes into its folder when it starts.
inline constexpr const char* GAME_MARKER = "game-started";

// A game folder (the working directory) with a "zorbin.exe" that leaves
// GAME_MARKER behind, and a server that publishes files with their manifest.
class GameFolder {
  public:
    GameFolder() {
        writeFile("zorbin.exe", std::string("#!/bin/sh\necho started > ") + GAME_MARKER + "\n");
        ::chmod("zorbin.exe", 0755);
    }

    // Serves these files and a manifest listing them in this order.
    void publish(const std::vector<PackedFile>& files) {
        std::string manifest;
        for (const PackedFile& file : files) {
            server.setFile(file.name, file.compressed);
            manifest += file.line + "\r\n";
        }
        server.setFile("update.dat", manifest);
    }

    // Sends name in pieces so that its transfer takes about seconds.
    void slowDown(const PackedFile& file, unsigned seconds) {
        ServeFault fault;
        fault.trickleIntervalMs = 20;
        fault.trickleBytes = file.compressed.size() / (seconds * 50) + 1;
        server.setFault(file.name, fault);
    }

    // Starts the updater here; display empty: no display at all.
    std::unique_ptr<ChildProcess> startUpdater(const std::string& display, ChildStdio stdio,
                                               int terminalColumns = 100) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{updaterPath()},
            environmentWith({{"RAVELKIN_TEST_BASE_URL", server.baseUrl()},
                             {"DISPLAY", display},
                             {"WAYLAND_DISPLAY", ""},
                             {"GDK_BACKEND", display.empty() ? "" : "x11"},
                             {"GTK_THEME", "Adwaita"},
                             {"NO_AT_BRIDGE", "1"},
                             {"GSETTINGS_BACKEND", "memory"}}),
            stdio, terminalColumns);
    }

    // A game comes up in a session of its own, which a loaded machine may
    // leave waiting for the CPU for seconds: hence the long default.
    bool gameStarted(unsigned timeoutMs = 30000) const {
        return waitForFile(GAME_MARKER, timeoutMs);
    }

    TempFolder folder;
    TestHttpServer server;
};
