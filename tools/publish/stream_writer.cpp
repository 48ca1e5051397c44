#include "publish/stream_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "publish/parallel_jobs.h"
#include "publish/unique_fd.h"
#include "update/file_digest.h"

namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;
// Files are deflated in pieces of this size, each primed with the 32 KiB
// window before it: the pieces of one file can then be compressed on all
// cores, and the bytes depend on the input and the level only, never on the
// number of threads. A file of one piece gets what plain deflate writes.
constexpr std::size_t COMPRESS_BLOCK = COMPRESS_PIECE_BYTES;
constexpr std::size_t WINDOW = 32 * 1024;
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

namespace {

// One piece of a file on its way through deflate.
struct Block {
    std::vector<unsigned char> input;
    std::size_t length = 0;
    std::vector<unsigned char> output;
    std::uint32_t adler = 1;
    bool last = false;
    bool failed = false;
};

// The two header bytes deflate itself writes for this level (window 32 KiB, no dictionary).
std::array<unsigned char, 2> zlibHeader(int level) {
    unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flags << 6);
    header += 31 - header % 31;
    return {static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header & 0xFF)};
}

// Raw deflate of one block, primed with the 32 KiB before it; a block that is
// not the last ends with a sync flush, so the pieces join into one stream.
void deflateBlock(Block& block, const unsigned char* dictionary, std::size_t dictionaryLength,
                  int level) {
    DeflateOwner deflater;
    if (deflateInit2(&deflater.stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        block.failed = true;
        return;
    }
    deflater.active = true;
    if (dictionaryLength > 0 && deflateSetDictionary(&deflater.stream, dictionary,
                                                     static_cast<uInt>(dictionaryLength)) != Z_OK) {
        block.failed = true;
        return;
    }
    block.adler =
        static_cast<std::uint32_t>(adler32(1, block.input.data(), static_cast<uInt>(block.length)));
    block.output.resize(deflateBound(&deflater.stream, block.length) + 64);
    deflater.stream.next_in = block.input.data();
    deflater.stream.avail_in = static_cast<uInt>(block.length);
    std::size_t produced = 0;
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        deflater.stream.next_out = block.output.data() + produced;
        deflater.stream.avail_out = static_cast<uInt>(block.output.size() - produced);
        int status = deflate(&deflater.stream, flush);
        produced = block.output.size() - deflater.stream.avail_out;
        if (status == Z_STREAM_ERROR) {
            block.failed = true;
            return;
        }
        bool done = block.last ? status == Z_STREAM_END
                               : deflater.stream.avail_in == 0 && deflater.stream.avail_out > 0;
        if (done) {
            break;
        }
        block.output.resize(block.output.size() * 2);
    }
    block.output.resize(produced);
}

}  // namespace

bool compressFile(const std::string& source, const std::string& target, int level, unsigned threads,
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
    result = {};
    std::array<unsigned char, 2> header = zlibHeader(level);
    if (!writeAll(out.get(), header.data(), header.size())) {
        return fail("cannot write " + target + ": " + errnoText());
    }
    result.compressedSize = header.size();

    threads = std::max(1u, threads);
    std::vector<Block> batch(threads);
    std::vector<unsigned char> previousTail;  // the 32 KiB before the batch
    std::uint32_t adler = 1;
    bool atEnd = false;
    while (!atEnd) {
        if (cancel.load(std::memory_order_relaxed)) {
            return fail(CANCELLED);
        }
        // Read up to one block per thread; a short read is the end of the file.
        std::size_t count = 0;
        while (count < batch.size() && !atEnd) {
            Block& block = batch[count];
            block.input.resize(COMPRESS_BLOCK);
            long long got = readFull(in.get(), block.input.data(), COMPRESS_BLOCK);
            if (got < 0) {
                return fail("cannot read " + source + ": " + errnoText());
            }
            block.length = static_cast<std::size_t>(got);
            atEnd = block.length < COMPRESS_BLOCK;
            block.last = atEnd;
            block.failed = false;
            result.source.crc = crcUpdate(result.source.crc, block.input.data(), block.length);
            result.source.size += block.length;
            ++count;
        }
        runParallelJobs(count, threads, [&](std::size_t i) {
            const unsigned char* dictionary = nullptr;
            std::size_t dictionaryLength = 0;
            if (i > 0) {
                dictionaryLength = std::min(WINDOW, batch[i - 1].length);
                dictionary = batch[i - 1].input.data() + batch[i - 1].length - dictionaryLength;
            } else {
                dictionary = previousTail.data();
                dictionaryLength = previousTail.size();
            }
            deflateBlock(batch[i], dictionary, dictionaryLength, level);
        });
        for (std::size_t i = 0; i < count; ++i) {
            Block& block = batch[i];
            if (block.failed) {
                return fail("deflate failed on " + source);
            }
            if (!writeAll(out.get(), block.output.data(), block.output.size())) {
                return fail("cannot write " + target + ": " + errnoText());
            }
            result.compressedSize += block.output.size();
            adler = static_cast<std::uint32_t>(
                adler32_combine(adler, block.adler, static_cast<z_off_t>(block.length)));
            if (progress) {
                progress(block.length);
            }
        }
        const Block& tail = batch[count - 1];
        std::size_t keep = std::min(WINDOW, tail.length);
        previousTail.assign(tail.input.data() + tail.length - keep,
                            tail.input.data() + tail.length);
    }
    const std::array<unsigned char, 4> trailer = {
        static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    if (!writeAll(out.get(), trailer.data(), trailer.size())) {
        return fail("cannot write " + target + ": " + errnoText());
    }
    result.compressedSize += trailer.size();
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
