/*
 * Gathers a reader's non-empty lines into one buffer, with an index of where each lies.
 */
#include "update/manifest_lines.h"

void ManifestLines::readAll(ManifestReader& reader, std::size_t expectedBytes) {
    text_.reserve(expectedBytes);
    std::string line;
    while (!reader.atEnd()) {
        reader.readLine(line);
        if (line.empty()) {
            continue;
        }
        // Offsets survive a reallocation of the buffer; text_.size() is this line's start only
        // before the append.
        lines_.push_back(Line{text_.size(), line.size(), reader.lineCut()});
        text_.append(line);
    }
}
