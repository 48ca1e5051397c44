// Looking at windows on the test's X display with xdotool, xwininfo, xprop and ImageMagick.
// Every timeoutMs here is a base that the test time scale stretches (support/test_deadline.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Ids of the visible windows whose title is exactly title.
std::vector<std::string> findWindows(const std::string& title);
// Polls findWindows until one is there; the first id, or empty after timeoutMs.
std::string waitForWindow(const std::string& title, unsigned timeoutMs);
// Polls until no window has that title; false after timeoutMs.
bool waitForNoWindow(const std::string& title, unsigned timeoutMs);

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowGeometry> windowGeometry(const std::string& id);

// WM_NORMAL_HINTS as xprop prints it.
std::string sizeHints(const std::string& id);

// Gives the window the keyboard focus and presses a key (xdotool key names:
// "Escape", "Return", "alt+F4").
bool pressKey(const std::string& id, const std::string& key);
// Left click at x, y relative to the window.
bool clickAt(const std::string& id, int x, int y);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // width * height * 3

    const std::uint8_t* at(int x, int y) const { return &rgb[(y * width + x) * 3]; }
    bool writePng(const std::string& path) const;
};
// The window's pixels, through "import -window <id> ppm:-".
std::optional<Image> captureWindow(const std::string& id);

// How far the progress bar is filled: the longest run, over all rows, of
// pixels in the bar's fill colour (a saturated blue in the default theme).
int barFillPixels(const Image& image);
