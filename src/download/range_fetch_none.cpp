// A build whose transfers know no byte ranges: every file is fetched whole.
#include "download/range_fetch.h"

bool fetchRanges(const std::string&, const std::vector<ByteRange>&, std::uint64_t,
                 const std::string&, const std::function<void(std::uint64_t)>&,
                 RangeFetchResult& result) {
    result = {};
    result.failure = "byte ranges are not built in";
    return false;
}

bool fetchSmallFile(const std::string&, const std::string&, std::uint64_t, std::string& failure) {
    failure = "byte ranges are not built in";
    return false;
}
