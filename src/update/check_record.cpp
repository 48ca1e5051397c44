// The record's bytes, little-endian whatever the machine:
//   "RVKCHECK", format (u32), build id (u32 length, bytes), taken (i64 ns),
//   last full read of every file (i64 ns), entry count (u32), then per entry,
//   sorted by name without repeats: name (u32 length, bytes), size, mtime,
//   ctime (i64 each), device, file index (u64 each), CRC-32 (u32); last the
//   CRC-32 of all the bytes before it. A record that fails any of these is
//   ignored whole: the files it would have vouched for are read.
#include "update/check_record.h"

#include <algorithm>
#include <utility>

#include "base/atomic_write.h"
#include "base/file_reader.h"
#include "base/scratch_file.h"
#include "formats/file_digest.h"

namespace {

constexpr std::string_view MAGIC = "RVKCHECK";
constexpr std::size_t MAX_BUILD_ID_BYTES = 1024;
constexpr std::size_t HEADER_MAX_BYTES = 8 + 4 + 4 + MAX_BUILD_ID_BYTES + 8 + 8 + 4;
constexpr std::size_t ENTRY_FIXED_BYTES = 4 + 8 * 5 + 4;
constexpr std::size_t CHECKSUM_BYTES = 4;

void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}
void putU64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}
void putI64(std::string& out, std::int64_t value) {
    putU64(out, static_cast<std::uint64_t>(value));
}
void putText(std::string& out, std::string_view text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads fields off the front of bytes; once a read runs past the end, every
// later read fails too.
class FieldReader {
  public:
    explicit FieldReader(std::string_view bytes) : bytes_(bytes) {}
    bool u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        const bool ok = little(4, wide);
        value = static_cast<std::uint32_t>(wide);
        return ok;
    }
    bool u64(std::uint64_t& value) { return little(8, value); }
    bool i64(std::int64_t& value) {
        std::uint64_t wide = 0;
        const bool ok = little(8, wide);
        value = static_cast<std::int64_t>(wide);
        return ok;
    }
    bool text(std::size_t maxBytes, std::string_view& value) {
        std::uint32_t length = 0;
        if (!u32(length) || length > maxBytes || length > bytes_.size()) {
            return fail();
        }
        value = bytes_.substr(0, length);
        bytes_.remove_prefix(length);
        return true;
    }
    bool atEnd() const { return ok_ && bytes_.empty(); }

  private:
    bool little(std::size_t width, std::uint64_t& value) {
        if (!ok_ || bytes_.size() < width) {
            return fail();
        }
        value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
        }
        bytes_.remove_prefix(width);
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }
    std::string_view bytes_;
    bool ok_ = true;
};

std::uint32_t checksumOf(std::string_view bytes) {
    return updateCrc32(0, bytes.data(), bytes.size());
}

// The whole file at path when it is a regular file of at most maxBytes.
enum class ReadResult { READ, MISSING, TOO_BIG };
ReadResult readBounded(const std::string& path, std::size_t maxBytes, std::string& bytes) {
    std::int64_t length = 0;
    const FileHandle file = openRegularFile(path.c_str(), length);
    if (file == NO_FILE) {
        return ReadResult::MISSING;
    }
    ReadResult result = ReadResult::READ;
    if (length < 0 || static_cast<std::uint64_t>(length) > maxBytes) {
        result = ReadResult::TOO_BIG;
    } else {
        bytes.resize(static_cast<std::size_t>(length));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long long got = readFileAt(file, bytes.data() + done, bytes.size() - done,
                                             static_cast<std::int64_t>(done));
            if (got <= 0) {
                break;  // shrank or failed: the checksum judges what arrived
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    closeFile(file);
    return result;
}

}  // namespace

CheckRecord::CheckRecord(CheckRecordSettings settings) : settings_(std::move(settings)) {}

RecordState CheckRecord::load(const std::string& path, std::int64_t nowNs) {
    runStartNs_ = nowNs;
    loaded_.clear();
    carried_.clear();
    carriedCount_ = 0;
    anyRead_ = false;
    kept_.clear();
    dropped_.clear();
    const std::size_t maxBytes = HEADER_MAX_BYTES + settings_.maxEntries * ENTRY_FIXED_BYTES +
                                 settings_.maxNameBytes + CHECKSUM_BYTES;
    std::string bytes;
    switch (readBounded(path, maxBytes, bytes)) {
        case ReadResult::MISSING:
            state_ = RecordState::MISSING;
            break;
        case ReadResult::TOO_BIG:
            state_ = RecordState::DAMAGED;
            break;
        case ReadResult::READ:
            state_ = parse(bytes, nowNs);
            break;
    }
    if (state_ != RecordState::USED) {
        loaded_.clear();
    }
    carried_.assign(loaded_.size(), false);
    return state_;
}

RecordState CheckRecord::parse(std::string_view bytes, std::int64_t nowNs) {
    if (bytes.size() < MAGIC.size() + CHECKSUM_BYTES || bytes.substr(0, MAGIC.size()) != MAGIC) {
        return RecordState::DAMAGED;
    }
    const std::string_view body = bytes.substr(0, bytes.size() - CHECKSUM_BYTES);
    std::uint32_t checksum = 0;
    FieldReader trailer(bytes.substr(body.size()));
    if (!trailer.u32(checksum) || checksum != checksumOf(body)) {
        return RecordState::DAMAGED;
    }
    FieldReader in(body.substr(MAGIC.size()));
    std::uint32_t format = 0;
    std::string_view buildId;
    if (!in.u32(format) || format != CHECK_RECORD_FORMAT || !in.text(MAX_BUILD_ID_BYTES, buildId) ||
        buildId != settings_.buildId) {
        return RecordState::OTHER_BUILD;
    }
    std::uint32_t count = 0;
    if (!in.i64(takenNs_) || !in.i64(fullCheckNs_) || !in.u32(count) ||
        count > settings_.maxEntries) {
        return RecordState::DAMAGED;
    }
    loaded_.reserve(count);
    std::size_t nameBytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view name;
        Entry entry;
        std::uint32_t crc = 0;
        if (!in.text(settings_.maxNameBytes - nameBytes, name) || !in.i64(entry.stamp.sizeBytes) ||
            !in.i64(entry.stamp.modifiedNs) || !in.i64(entry.stamp.changedNs) ||
            !in.u64(entry.stamp.device) || !in.u64(entry.stamp.fileIndex) || !in.u32(crc)) {
            return RecordState::DAMAGED;
        }
        // Sorted without repeats, as save writes it: the lookup is a binary search.
        if (!loaded_.empty() && !(loaded_.back().name < name)) {
            return RecordState::DAMAGED;
        }
        nameBytes += name.size();
        entry.name = name;
        entry.crc32 = crc;
        loaded_.push_back(std::move(entry));
    }
    if (!in.atEnd()) {
        return RecordState::DAMAGED;
    }
    // A record from the future means the clock went back: its times say nothing.
    if (takenNs_ > nowNs || fullCheckNs_ > takenNs_ ||
        nowNs - fullCheckNs_ >= settings_.fullCheckEveryNs) {
        return RecordState::FULL_CHECK_DUE;
    }
    return RecordState::USED;
}

const CheckRecord::Entry* CheckRecord::find(std::string_view name) const {
    auto at = std::lower_bound(loaded_.begin(), loaded_.end(), name,
                               [](const Entry& entry, std::string_view key) { return entry.name < key; });
    return at != loaded_.end() && at->name == name ? &*at : nullptr;
}

bool CheckRecord::trustedCrc(std::string_view name, const FileStamp& stamp,
                             std::uint32_t& crc) const {
    const Entry* entry = find(name);
    if (entry == nullptr || !(entry->stamp == stamp)) {
        return false;
    }
    // A file system that keeps no change time can say nothing about changes.
    const std::int64_t settled = takenNs_ - settings_.timeGranularityNs;
    if (stamp.changedNs == 0 || stamp.modifiedNs >= settled || stamp.changedNs >= settled) {
        return false;
    }
    crc = entry->crc32;
    return true;
}

void CheckRecord::keep(std::string_view name, const FileStamp& stamp, std::uint32_t crc,
                       bool trusted) {
    if (trusted) {
        if (const Entry* entry = find(name)) {
            const std::size_t index = static_cast<std::size_t>(entry - loaded_.data());
            if (!carried_[index]) {
                carried_[index] = true;
                ++carriedCount_;
            }
        }
    } else {
        anyRead_ = true;
    }
    if (kept_.size() < settings_.maxEntries) {
        kept_.push_back(Entry{std::string(name), stamp, crc});
    }
}

void CheckRecord::drop(std::string_view name) {
    dropped_.emplace_back(name);
}

bool CheckRecord::changed() const {
    return state_ != RecordState::USED || anyRead_ || carriedCount_ != loaded_.size() ||
           kept_.size() != carriedCount_;
}

std::string CheckRecord::nextRecordBytes() {
    // Sorted; a name kept twice (a manifest that lists a file twice) or also
    // dropped is left out: the next run reads that file.
    std::sort(kept_.begin(), kept_.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::sort(dropped_.begin(), dropped_.end());
    std::vector<const Entry*> next;
    next.reserve(kept_.size());
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        const std::string& name = kept_[i].name;
        const bool repeated = (i > 0 && kept_[i - 1].name == name) ||
                              (i + 1 < kept_.size() && kept_[i + 1].name == name);
        if (!repeated && !std::binary_search(dropped_.begin(), dropped_.end(), name)) {
            next.push_back(&kept_[i]);
        }
    }
    std::vector<Entry>().swap(loaded_);
    // Every file of a record was read at or after its full-check time: a file
    // carried unread keeps the loaded record's.
    const std::int64_t fullCheckNs = carriedCount_ > 0 ? fullCheckNs_ : runStartNs_;
    std::size_t bytes = HEADER_MAX_BYTES + CHECKSUM_BYTES;
    for (const Entry* entry : next) {
        bytes += ENTRY_FIXED_BYTES + entry->name.size();
    }
    std::string out;
    out.reserve(bytes);
    out.append(MAGIC);
    putU32(out, CHECK_RECORD_FORMAT);
    putText(out, settings_.buildId.substr(0, MAX_BUILD_ID_BYTES));
    putI64(out, runStartNs_);
    putI64(out, fullCheckNs);
    putU32(out, static_cast<std::uint32_t>(next.size()));
    for (const Entry* entry : next) {
        putText(out, entry->name);
        putI64(out, entry->stamp.sizeBytes);
        putI64(out, entry->stamp.modifiedNs);
        putI64(out, entry->stamp.changedNs);
        putU64(out, entry->stamp.device);
        putU64(out, entry->stamp.fileIndex);
        putU32(out, entry->crc32);
    }
    putU32(out, checksumOf(out));
    return next.empty() ? std::string() : out;
}

bool CheckRecord::save(const std::string& path, std::string& error) {
    std::string bytes = nextRecordBytes();
    // The next record is all that is left to do: memory goes back first.
    std::vector<Entry>().swap(kept_);
    if (bytes.empty()) {
        // The name goes, never what a link there leads to (Wine's DeleteFile
        // deletes the file a Linux link leads to).
        if (!removeOwnFile(path.c_str())) {
            std::int64_t length = 0;
            const FileHandle left = openRegularFile(path.c_str(), length);
            if (left != NO_FILE) {
                closeFile(left);
                error = "cannot remove " + path;
                return false;
            }
        }
        return true;
    }
    return writeFileAtomically(path, bytes, error);
}
