// The record of the local check: what a run found for each file that matched its entry,
// so that the next start takes an unchanged file's CRC-32 from it instead of reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"

// Bumped whenever the layout below changes: a record of another format is ignored.
inline constexpr std::uint32_t CHECK_RECORD_FORMAT = 1;

struct CheckRecordSettings {
    std::string buildId;                 // a record written by another build is ignored
    std::int64_t fullCheckEveryNs = 0;   // a record older than this is ignored: every file read
    std::int64_t timeGranularityNs = 0;  // how far a file's time may trail the clock
    std::size_t maxEntries = 0;          // bounds of a record that is read, and written
    std::size_t maxNameBytes = 0;        // (all names together)
};

// How load found the record; every state but USED means no file is trusted.
enum class RecordState { USED, MISSING, DAMAGED, OTHER_BUILD, FULL_CHECK_DUE };

// One run's use of the record: the record loaded from the last run, and the
// next one, made of what this run keeps. Used by the update run's thread only,
// but for trustedCrc.
//
// A file is trusted, its CRC-32 taken unread, only when its stamp (size,
// modification and change times to the nanosecond, device and file index) is
// the recorded one, and both of its times are older than the moment the
// record was taken minus the time granularity. A file written in the same tick
// as the look that recorded it could change again without any field moving
// (git calls this the racy case); it is read again instead, and trusted once
// a later record was taken well after its last change.
class CheckRecord {
  public:
    explicit CheckRecord(CheckRecordSettings settings);

    // Reads the record at path as of nowNs, the moment before this run's first
    // look at a file. A record that is missing, damaged (checksum, bounds,
    // order), of another format or build, taken or fully checked after nowNs
    // (the clock went back), or whose last full read of every file is
    // fullCheckEveryNs or more ago is not used.
    RecordState load(const std::string& path, std::int64_t nowNs);
    RecordState state() const { return state_; }

    // The CRC-32 recorded for name, when the record may be trusted for a file
    // of this stamp. Reads only the loaded record: any thread, beside the
    // run's keep and drop.
    bool trustedCrc(std::string_view name, const FileStamp& stamp, std::uint32_t& crc) const;
    // This run found the file name, of stamp, to match with crc: read
    // (trusted false) or taken from the record.
    void keep(std::string_view name, const FileStamp& stamp, std::uint32_t crc, bool trusted);
    // This run found the file stale or could not look at it: the next record
    // holds nothing for name, whatever keep said of it.
    void drop(std::string_view name);

    // Whether the next record differs from the loaded one (a file read, a file
    // dropped or not seen, or no record used).
    bool changed() const;
    // Writes the next record atomically in place of path; when it holds no
    // file, removes path instead. False, with error, when it cannot. The
    // last use of the object: what it held is let go.
    bool save(const std::string& path, std::string& error);

    // The bytes of the next record (what save writes); lets go of the loaded one.
    std::string nextRecordBytes();

  private:
    struct Entry {
        std::string name;
        FileStamp stamp;
        std::uint32_t crc32 = 0;
    };
    RecordState parse(std::string_view bytes, std::int64_t nowNs);
    const Entry* find(std::string_view name) const;

    CheckRecordSettings settings_;
    RecordState state_ = RecordState::MISSING;
    std::int64_t runStartNs_ = 0;
    std::int64_t takenNs_ = 0;      // of the loaded record
    std::int64_t fullCheckNs_ = 0;  // of the loaded record
    std::vector<Entry> loaded_;     // sorted by name
    std::vector<bool> carried_;     // per loaded entry: kept unread by this run
    std::size_t carriedCount_ = 0;
    bool anyRead_ = false;
    std::vector<Entry> kept_;
    std::vector<std::string> dropped_;
};
