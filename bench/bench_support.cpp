/*
 * Produces the inputs that the benchmarks measure: seeded bytes, their zlib streams, files on disk
 * and page-aligned memory. Data usually passes through makeData, then optionally deflateData, then
 * writeFile, and the same arguments to makeData give the same bytes again. Failures of zlib, of
 * the file calls or of the aligned allocation end the process, so callers get a usable result or
 * none and have nothing to check.
 */
#include "bench_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bench {

namespace {

// xorshift32: fast, seeded, and the same on every machine.
struct Noise {
    // Must not be 0: the shifts and XORs would then give 0 for ever.
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "bench: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

std::vector<unsigned char> makeData(std::size_t lengthBytes, bool compressible,
                                    std::uint32_t seed) {
    std::vector<unsigned char> data(lengthBytes);
    // Seed 0 is replaced by 1 because the generator cannot leave 0, so seeds 0 and 1 give the same
    // bytes.
    Noise noise{seed == 0 ? 1u : seed};
    if (!compressible) {
        std::size_t i = 0;
        for (; i + 4 <= lengthBytes; i += 4) {
            const std::uint32_t word = noise.next();
            std::memcpy(&data[i], &word, 4);
        }
        // The last one to three bytes take the low byte of a fresh number each.
        for (; i < lengthBytes; ++i) {
            data[i] = static_cast<unsigned char>(noise.next());
        }
        return data;
    }
    // A vocabulary of 256 short words, the same for every file; one pick in four is
    // a random byte. zlib keeps about a third, and level 9 is not pathologically slow
    // on it (as it is on a tiny vocabulary).
    static const std::vector<std::string> WORDS = [] {
        static constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyz0123456789 .,-";
        Noise wordNoise{12345};
        std::vector<std::string> words(256);
        for (std::string& word : words) {
            // Three to ten letters, so with the trailing space a word takes 4 to 11 bytes.
            const std::size_t length = 3 + wordNoise.next() % 8;
            for (std::size_t k = 0; k < length; ++k) {
                word += LETTERS[wordNoise.next() % LETTERS.size()];
            }
            word += ' ';
        }
        return words;
    }();
    std::size_t i = 0;
    while (i < lengthBytes) {
        const std::uint32_t pick = noise.next();
        // Separate bits of one number make the separate choices: bits 8 and 9 choose between byte
        // and word, bits 16 to 23 give the byte, and the low eight bits give the word. 0x00410005
        // stores the byte 0x41; 0x00410105 copies word 5.
        if ((pick >> 8) % 4 == 0) {
            data[i++] = static_cast<unsigned char>(pick >> 16);
            continue;
        }
        const std::string& word = WORDS[pick % WORDS.size()];
        // The last word is cut off where the buffer ends.
        const std::size_t n = std::min(word.size(), lengthBytes - i);
        std::memcpy(&data[i], word.data(), n);
        i += n;
    }
    return data;
}

std::vector<unsigned char> deflateData(const std::vector<unsigned char>& data) {
    // compressBound gives the worst-case size, so the buffer always suffices; compress2 then sets
    // length to the real size, to which the vector is cut.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    std::vector<unsigned char> out(length);
    if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
        fail("compress2", "failed");
    }
    out.resize(length);
    return out;
}

void writeFile(const std::filesystem::path& path, const void* data, std::size_t lengthBytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fail("cannot create", path.string());
    }
    const bool ok = std::fwrite(data, 1, lengthBytes, file) == lengthBytes;
    if (std::fclose(file) != 0 || !ok) {
        fail("cannot write", path.string());
    }
}

// Memory from aligned_alloc has to go back through free; unique_ptr's default delete would not
// match it.
void FreeDeleter::operator()(void* p) const {
    std::free(p);
}

AlignedBuffer makeAlignedBuffer(std::size_t lengthBytes) {
    constexpr std::size_t PAGE = 4096;
    // Rounds up because aligned_alloc wants a multiple of the alignment: 5000 becomes 8192. A
    // length of 0 still gets one page.
    const std::size_t rounded = (lengthBytes + PAGE - 1) / PAGE * PAGE;
    void* p = std::aligned_alloc(PAGE, rounded == 0 ? PAGE : rounded);
    if (p == nullptr) {
        fail("aligned_alloc", std::to_string(rounded));
    }
    return AlignedBuffer(static_cast<unsigned char*>(p));
}

}  // namespace bench
