/*
 * Computes a file's SHA-256 with libsodium's incremental hash and converts digests to and from
 * lowercase hex. sha256OfFile fills digest in its last step, so a false return leaves the caller's
 * value as it was.
 */
#include "formats/file_sha256.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/hex_text.h"
#include "base/unique_file.h"

namespace {

constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

}  // namespace

bool sha256OfFile(const char* path, Sha256& digest) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) {
        return false;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> block(READ_BLOCK_BYTES);
    for (;;) {
        std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) {
            crypto_hash_sha256_update(&state, block.data(), got);
        }
        // A short read means end of file or a read error; the ferror check after the loop tells
        // them apart.
        if (got < block.size()) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        return false;
    }
    crypto_hash_sha256_final(&state, digest.data());
    return true;
}

bool parseSha256Hex(std::string_view text, Sha256& digest) {
    return parseHex(text, digest, HexCase::LOWER);
}

std::string sha256Hex(const Sha256& digest) {
    return hexOf(digest);
}
