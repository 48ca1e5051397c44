// The manifest's lines, read whole before the first entry is handled, so that the checks and the
// transfers of later entries can start early.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/manifest.h"

// Every non-empty line of a manifest, in order, in one buffer. The manifest is
// bounded by the build's limit (UPDATE_MANIFEST_LIMIT), and so is this.
class ManifestLines {
  public:
    // Reads every line reader gives until its end; empty lines are left out.
    // expectedBytes (the manifest's length) sizes the buffer once.
    void readAll(ManifestReader& reader, std::size_t expectedBytes);

    std::size_t size() const { return lines_.size(); }
    // The text of line index (without its line end), and whether it was cut
    // at the reader's line limit.
    std::string_view text(std::size_t index) const {
        return std::string_view(text_).substr(lines_[index].offset, lines_[index].lengthBytes);
    }
    bool cut(std::size_t index) const { return lines_[index].cut; }

  private:
    struct Line {
        std::size_t offset = 0;
        std::size_t lengthBytes = 0;
        bool cut = false;
    };
    std::string text_;
    std::vector<Line> lines_;
};
