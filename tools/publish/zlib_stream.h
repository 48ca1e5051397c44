// Owners of a zlib deflater and inflater: ended once, on every path, when they go.
#pragma once

#include <zlib.h>

struct DeflateOwner {
    z_stream stream{};
    bool active = false;  // set once deflateInit2 succeeded
    DeflateOwner() = default;
    DeflateOwner(const DeflateOwner&) = delete;
    DeflateOwner& operator=(const DeflateOwner&) = delete;
    ~DeflateOwner() {
        if (active) {
            deflateEnd(&stream);
        }
    }
};

struct InflateOwner {
    z_stream stream{};
    bool active = false;  // set once inflateInit succeeded
    InflateOwner() = default;
    InflateOwner(const InflateOwner&) = delete;
    InflateOwner& operator=(const InflateOwner&) = delete;
    ~InflateOwner() {
        if (active) {
            inflateEnd(&stream);
        }
    }
};
