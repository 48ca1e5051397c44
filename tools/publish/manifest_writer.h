// The manifest "update.dat" as the publisher writes it, reads back from an earlier publish, and
// commits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ManifestLine {
    std::string name;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string extraFields;  // fields after the CRC ("," included), kept for later steps
};

// The CRC as the manifest writes it: a signed 32-bit decimal, so 0xFFFFFFFF is -1.
std::int32_t signedCrc(std::uint32_t crc);

// "name,compressedSize,size,signedCrc[extra]\n": plain decimal, no sign on sizes.
std::string formatManifestLine(const ManifestLine& line);
// All lines in the given order (the caller sorts them).
std::string formatManifest(const std::vector<ManifestLine>& lines);

// The commit point of a publish, once every stream is in place: beforeManifest (when
// given) with the manifest's bytes, then OUT_DIR/update.dat replaced by them at once
// (writeFileAtomically). False with error; update.dat then stays the old one.
bool commitManifest(const std::string& outDir, const std::string& manifest,
                    const std::function<bool(const std::string&, std::string&)>& beforeManifest,
                    std::string& error);

// Parses an earlier update.dat written by this tool; lines that are not
// "name,digits,digits,signed digits[,...]" are skipped. Missing file: empty map.
std::map<std::string, ManifestLine> parseManifest(const std::string& text);

// Reads a whole small file; false when it cannot be read (content left empty).
bool readSmallFile(const std::string& path, std::string& content);
