// Fuzzes the multipart/byteranges reader: any body, cut anywhere, stores at most the bytes asked
// for, and exactly them when it says the answer came whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/multipart_ranges.h"
#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks how the body is cut; the rest is the body.
    const std::size_t step = data[0] % 17 + 1;
    const auto* body = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const std::vector<ByteRange> asked = {{0, 4}, {10, 3}};
    MultipartRanges parts("B", asked, 20);
    std::string stored;
    bool going = true;
    for (std::size_t at = 0; at < length && going; at += step) {
        going = parts.feed(body + at, std::min(step, length - at),
                           [&](const char* part, std::size_t count) {
                               stored.append(part, count);
                               return true;
                           });
    }
    require(stored.size() <= 7, "no more than the ranges asked for");
    require(!parts.complete() || stored.size() == 7, "a whole answer holds every range");
    require(going || !parts.failure().empty(), "a refusal says why");
    return 0;
}
