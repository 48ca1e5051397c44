// Shared fixtures of the micro-benchmarks: deterministic data, a scratch folder, aligned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Bytes that zlib squeezes to roughly a third (words from a fixed vocabulary
// in a seeded order), or incompressible noise; the same seed gives the same bytes.
std::vector<unsigned char> makeData(std::size_t lengthBytes, bool compressible,
                                    std::uint32_t seed = 1);

// zlib stream (level 6) of data.
std::vector<unsigned char> deflateData(const std::vector<unsigned char>& data);

// Writes data to path; aborts the benchmark process on failure.
void writeFile(const std::filesystem::path& path, const void* data, std::size_t lengthBytes);

struct FreeDeleter {
    void operator()(void* p) const;
};
// A page-aligned buffer of lengthBytes (rounded up to whole pages).
using AlignedBuffer = std::unique_ptr<unsigned char, FreeDeleter>;
AlignedBuffer makeAlignedBuffer(std::size_t lengthBytes);

}  // namespace bench
