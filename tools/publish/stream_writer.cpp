#include "publish/stream_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <memory>
#include <vector>

#include "publish/unique_fd.h"
#include "update/file_digest.h"

namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr std::size_t OUT_BLOCK = 1 << 18;

std::uint32_t crcUpdate(std::uint32_t crc, const unsigned char* data, std::size_t length) {
    return updateCrc32(crc, data, length);
}

struct DeflateOwner {
    z_stream stream{};
    bool active = false;
    ~DeflateOwner() {
        if (active) {
            deflateEnd(&stream);
        }
    }
};

struct InflateOwner {
    z_stream stream{};
    bool active = false;
    ~InflateOwner() {
        if (active) {
            inflateEnd(&stream);
        }
    }
};

const char* CANCELLED = "stopped after an error elsewhere";

}  // namespace

bool digestSource(const std::string& path, SourceDigest& digest, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = "cannot open " + path + ": " + errnoText();
        return false;
    }
    std::vector<unsigned char> buffer(READ_BLOCK);
    digest = {};
    for (;;) {
        if (cancel.load(std::memory_order_relaxed)) {
            error = CANCELLED;
            return false;
        }
        long long got = readFull(fd.get(), buffer.data(), buffer.size());
        if (got < 0) {
            error = "cannot read " + path + ": " + errnoText();
            return false;
        }
        if (got == 0) {
            return true;
        }
        auto count = static_cast<std::size_t>(got);
        digest.crc = crcUpdate(digest.crc, buffer.data(), count);
        digest.size += count;
        if (progress) {
            progress(count);
        }
    }
}

bool compressFile(const std::string& source, const std::string& target, int level,
                  StreamResult& result, const ByteProgress& progress,
                  const std::atomic<bool>& cancel, std::string& error) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        error = "cannot open " + source + ": " + errnoText();
        return false;
    }
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) {
        error = "cannot create " + target + ": " + errnoText();
        return false;
    }
    auto fail = [&](std::string message) {
        error = std::move(message);
        out.reset();
        ::unlink(target.c_str());
        return false;
    };
    DeflateOwner deflater;
    if (deflateInit2(&deflater.stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail("cannot start deflate at level " + std::to_string(level));
    }
    deflater.active = true;
    std::vector<unsigned char> input(READ_BLOCK);
    std::vector<unsigned char> output(OUT_BLOCK);
    result = {};
    bool atEnd = false;
    while (!atEnd) {
        if (cancel.load(std::memory_order_relaxed)) {
            return fail(CANCELLED);
        }
        long long got = readFull(in.get(), input.data(), input.size());
        if (got < 0) {
            return fail("cannot read " + source + ": " + errnoText());
        }
        auto count = static_cast<std::size_t>(got);
        atEnd = count < input.size();
        result.source.crc = crcUpdate(result.source.crc, input.data(), count);
        result.source.size += count;
        deflater.stream.next_in = input.data();
        deflater.stream.avail_in = static_cast<uInt>(count);
        int flush = atEnd ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            deflater.stream.next_out = output.data();
            deflater.stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&deflater.stream, flush);
            if (status == Z_STREAM_ERROR) {
                return fail("deflate failed on " + source);
            }
            std::size_t produced = output.size() - deflater.stream.avail_out;
            if (!writeAll(out.get(), output.data(), produced)) {
                return fail("cannot write " + target + ": " + errnoText());
            }
            result.compressedSize += produced;
        } while (deflater.stream.avail_out == 0 || (atEnd && status != Z_STREAM_END));
        if (progress) {
            progress(count);
        }
    }
    if (::fsync(out.get()) != 0 || !out.reset()) {
        return fail("cannot write " + target + ": " + errnoText());
    }
    return true;
}

bool verifyStream(const std::string& streamPath, const SourceDigest& expected,
                  const ByteProgress& progress, const std::atomic<bool>& cancel,
                  std::string& error) {
    UniqueFd in(::open(streamPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        error = "cannot open " + streamPath + ": " + errnoText();
        return false;
    }
    InflateOwner inflater;
    if (inflateInit(&inflater.stream) != Z_OK) {
        error = "cannot start inflate";
        return false;
    }
    inflater.active = true;
    std::vector<unsigned char> input(OUT_BLOCK);
    std::vector<unsigned char> output(READ_BLOCK);
    SourceDigest seen;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (cancel.load(std::memory_order_relaxed)) {
            error = CANCELLED;
            return false;
        }
        long long got = readFull(in.get(), input.data(), input.size());
        if (got < 0) {
            error = "cannot read " + streamPath + ": " + errnoText();
            return false;
        }
        if (got == 0) {
            error = streamPath + ": the stream ends early";
            return false;
        }
        inflater.stream.next_in = input.data();
        inflater.stream.avail_in = static_cast<uInt>(got);
        do {
            inflater.stream.next_out = output.data();
            inflater.stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&inflater.stream, Z_NO_FLUSH);
            if (status == Z_BUF_ERROR) {
                status = Z_OK;  // no progress without more input
                break;
            }
            if (status != Z_OK && status != Z_STREAM_END) {
                error = streamPath + ": not a valid zlib stream (" +
                        (inflater.stream.msg ? inflater.stream.msg
                                             : "zlib error " + std::to_string(status)) +
                        ")";
                return false;
            }
            std::size_t produced = output.size() - inflater.stream.avail_out;
            seen.crc = crcUpdate(seen.crc, output.data(), produced);
            seen.size += produced;
            if (progress && produced > 0) {
                progress(produced);
            }
        } while (status != Z_STREAM_END &&
                 (inflater.stream.avail_in > 0 || inflater.stream.avail_out == 0));
        if (status == Z_STREAM_END && inflater.stream.avail_in > 0) {
            error = streamPath + ": bytes after the end of the stream";
            return false;
        }
    }
    unsigned char extra = 0;
    if (readFull(in.get(), &extra, 1) != 0) {
        error = streamPath + ": bytes after the end of the stream";
        return false;
    }
    if (seen.size != expected.size || seen.crc != expected.crc) {
        error = streamPath + ": inflates to " + std::to_string(seen.size) + " bytes with CRC " +
                std::to_string(seen.crc) + ", expected " + std::to_string(expected.size) +
                " bytes with CRC " + std::to_string(expected.crc);
        return false;
    }
    return true;
}
