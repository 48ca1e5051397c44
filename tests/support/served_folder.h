// A test fixture for the run and the worker: a fresh game folder, a test server, a recorded window.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_settings.h"
#include "log/daily_log.h"
#include "support/fixed_log.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "window/dialog.h"
#include "window/dialog_recording.h"

// The working directory is the fresh folder; the build settings point at the
// server; the recorder stands for the window and the message box; the log
// reads the fixed clock. Everything is put back after each case.
class ServedFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dialogWindow = &dialog;
        setMessageBoxHost(&dialog);
        savedSettings = buildSettings();
        buildSettings().baseUrl = server.baseUrl();
        setLogClock(fixedLogClock);
    }
    void TearDown() override {
        setLogClock(nullptr);
        buildSettings() = savedSettings;
        setMessageBoxHost(nullptr);
        dialogWindow = nullptr;
    }

    TempFolder folder;
    TestHttpServer server;
    RecordingDialog dialog;
    BuildSettings savedSettings;
};

// The same, for the update run: a file and the manifest put on the server.
class ServedUpdateTest : public ServedFolderTest {
  protected:
    void publish(const PackedFile& file) { server.setFile(file.name, file.compressed); }
    void setManifest(const std::vector<std::string>& lines) {
        std::string manifest;
        for (const std::string& line : lines) {
            manifest += line + "\n";
        }
        server.setFile("update.dat", manifest);
    }
};
