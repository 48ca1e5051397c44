/*
 * Inspects and drives X windows by running command-line tools as child processes and parsing what
 * they print. A window is known only by the id string the title search yields, so a search comes
 * first and its id feeds the geometry, input and capture calls. A tool run without a result
 * becomes an empty list, an empty string, false or nullopt. Captured pixels arrive as a binary
 * PPM, are held as RGB bytes for the bar measurement, and go out as PPM again when a PNG is
 * wanted.
 */
#include "app/window_probe.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "app/child_process.h"
#include "support/test_deadline.h"

namespace {

std::optional<Image> parsePpm(const std::string& bytes) {
    std::istringstream in(bytes);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    in >> magic >> width >> height >> maxValue;
    // Only binary PPM with one byte per sample fits the three bytes per pixel that Image::at
    // assumes.
    if (magic != "P6" || width <= 0 || height <= 0 || maxValue != 255) {
        return std::nullopt;
    }
    in.get();  // the single white space before the pixels
    const auto offset = static_cast<std::size_t>(in.tellg());
    // Widening width first keeps the product out of int arithmetic. A 2 by 2 image needs 12 bytes
    // after the header, and bytes beyond those are ignored.
    const std::size_t size = static_cast<std::size_t>(width) * height * 3;
    if (bytes.size() < offset + size) {
        return std::nullopt;
    }
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.assign(bytes.begin() + static_cast<long>(offset),
                     bytes.begin() + static_cast<long>(offset + size));
    return image;
}

// Red must be low and blue must lead green by more than 40, so white and cyan fail although their
// blue is high. For example (50, 130, 220) passes, since 220 > 170.
bool isFillColour(const std::uint8_t* p) {
    return p[2] > 170 && p[0] < 110 && p[2] > p[1] + 40;
}

}  // namespace

std::vector<std::string> findWindows(const std::string& title) {
    std::vector<std::string> ids;
    // xdotool takes the name as a regular expression: the anchors rule out longer titles, and
    // special characters in title keep their pattern meaning.
    std::optional<std::string> out =
        runTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, 5000);
    if (!out) {
        return ids;
    }
    std::istringstream lines(*out);
    std::string id;
    while (lines >> id) {
        ids.push_back(id);
    }
    return ids;
}

std::string waitForWindow(const std::string& title, unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    // The search comes before the deadline check, so even a timeout of 0 looks once.
    do {
        std::vector<std::string> ids = findWindows(title);
        if (!ids.empty()) {
            return ids.front();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (!deadline.passed());
    return {};
}

bool waitForNoWindow(const std::string& title, unsigned timeoutMs) {
    const Deadline deadline(timeoutMs);
    do {
        if (findWindows(title).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (!deadline.passed());
    return false;
}

std::optional<WindowGeometry> windowGeometry(const std::string& id) {
    std::optional<std::string> out = runTool({"xwininfo", "-id", id});
    if (!out) {
        return std::nullopt;
    }
    WindowGeometry geometry;
    int found = 0;
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
        // The leading blank in the format skips the indentation, and each successful match adds 1
        // to found.
        found += std::sscanf(line.c_str(), " Absolute upper-left X: %d", &geometry.x) == 1;
        found += std::sscanf(line.c_str(), " Absolute upper-left Y: %d", &geometry.y) == 1;
        found += std::sscanf(line.c_str(), " Width: %d", &geometry.width) == 1;
        found += std::sscanf(line.c_str(), " Height: %d", &geometry.height) == 1;
    }
    if (found != 4) {
        return std::nullopt;
    }
    return geometry;
}

std::string sizeHints(const std::string& id) {
    return runTool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).value_or("");
}

bool pressKey(const std::string& id, const std::string& key) {
    return runTool({"xdotool", "windowfocus", "--sync", id, "key", key}).has_value();
}

bool clickAt(const std::string& id, int x, int y) {
    return runTool({"xdotool", "mousemove", "--sync", "--window", id, std::to_string(x),
                    std::to_string(y), "click", "1"})
        .has_value();
}

std::optional<Image> captureWindow(const std::string& id) {
    // The depth of 8 gives the maximum value of 255 that parsePpm insists on.
    std::optional<std::string> out =
        runTool({"import", "-window", id, "-depth", "8", "ppm:-"}, 15000);
    if (!out) {
        return std::nullopt;
    }
    return parsePpm(*out);
}

bool Image::writePng(const std::string& path) const {
    const std::string ppm = path + ".ppm";
    std::FILE* file = std::fopen(ppm.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::fprintf(file, "P6\n%d %d\n255\n", width, height);
    std::fwrite(rgb.data(), 1, rgb.size(), file);
    // Closing writes out the buffered bytes, which convert needs on disk before it starts.
    std::fclose(file);
    const bool converted = runTool({"convert", ppm, path}).has_value();
    std::remove(ppm.c_str());
    return converted;
}

int barFillPixels(const Image& image) {
    int best = 0;
    for (int y = 0; y < image.height; ++y) {
        int run = 0;
        for (int x = 0; x < image.width; ++x) {
            // Any other pixel restarts the run, so scattered blue does not add up: fill lengths of
            // 2 and 3 with a gap between them count as 3, not 5.
            run = isFillColour(image.at(x, y)) ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}
