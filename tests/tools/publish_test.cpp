// The publisher: manifest format, determinism, incremental publishes, refused names, commit order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "base/unique_file.h"
#include "publish/manifest_writer.h"
#include "publish/piece_codec.h"
#include "publish/publisher.h"
#include "publish/release_scan.h"
#include "publish/resign.h"
#include "publish/signed_publish.h"
#include "publish/stream_writer.h"
#include "support/packed_file.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    return readFile(path.string()).value_or("");
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file under root, relative name -> bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            tree[fs::relative(entry.path(), root).generic_string()] = slurp(entry.path());
        }
    }
    return tree;
}

std::string inflateAll(const std::string& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream";
    inflateEnd(&z);
    return out;
}

struct StreamStamp {
    ino_t inode;
    std::int64_t mtimeNs;
};

StreamStamp stampOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

class PublishTest : public ::testing::Test {
  protected:
    TempFolder scratch{TempFolder::STAY_OUT};
    fs::path release = scratch.file("release");
    fs::path out = scratch.file("out");

    void SetUp() override {
        put(release / "zorbin.exe", "#!/bin/sh\necho started\n");
        put(release / "data/levels/one.map", noiseBytes(200000, 1));
        put(release / "data/levels/two.map", noiseBytes(150000, 2));
        put(release / "data/empty.txt", "");
        put(release / "readme.txt", std::string(100000, 'r'));
        std::string pak;
        for (int i = 0; pak.size() < (5u << 19); ++i) {
            pak += "tile " + std::to_string(i * 31 % 977) + "\n";
        }
        put(release / "data/world.pak", pak);  // 2.5 pieces
    }

    bool publish(PublishSummary& summary, std::vector<std::string>& errors, int level = 9,
                 unsigned jobs = 0, const fs::path& target = {}) {
        PublishOptions options;
        options.releaseDir = release.string();
        options.outDir = (target.empty() ? out : target).string();
        options.level = level;
        options.jobs = jobs;
        return publishRelease(options, summary, errors);
    }

    void publishOk(PublishSummary& summary, int level = 9, unsigned jobs = 0,
                   const fs::path& target = {}) {
        std::vector<std::string> errors;
        ASSERT_TRUE(publish(summary, errors, level, jobs, target))
            << (errors.empty() ? "" : errors.front());
    }
};

TEST_F(PublishTest, StreamsInflateToTheReleaseAndTheManifestDescribesThem) {
    PublishSummary summary;
    publishOk(summary);
    std::string manifest = slurp(out / "update.dat");
    std::map<std::string, std::string> release_ = treeOf(release);

    std::vector<std::string> names;
    std::istringstream lines(manifest);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ',');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 4u) << line;
        const std::string& name = fields[0];
        names.push_back(name);
        std::string stream = slurp(out / name);
        std::string original = release_.at(name);
        EXPECT_EQ(inflateAll(stream), original) << name;
        EXPECT_EQ(fields[1], std::to_string(stream.size())) << name;
        EXPECT_EQ(fields[2], std::to_string(original.size())) << name;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(original.data()), original.size()));
        EXPECT_EQ(fields[3], std::to_string(static_cast<std::int32_t>(crc))) << name;
        EXPECT_EQ(static_cast<unsigned char>(stream[0]) & 0x0F, 8) << "zlib header: deflate";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"data/empty.txt", "data/levels/one.map",
                                               "data/levels/two.map", "data/world.pak",
                                               "readme.txt", "zorbin.exe"}));
    EXPECT_EQ(manifest.back(), '\n');
    EXPECT_EQ(manifest.find('\r'), std::string::npos);
    EXPECT_EQ(summary.compressed.size(), 6u);
    EXPECT_FALSE(fs::exists(out / ".ravelkin-publish/staging"));
}

TEST_F(PublishTest, SameInputGivesTheSameBytesWhateverTheThreads) {
    PublishSummary summary;
    publishOk(summary, 9, 1, scratch.file("one"));
    publishOk(summary, 9, 8, scratch.file("two"));
    auto one = treeOf(scratch.file("one"));
    auto two = treeOf(scratch.file("two"));
    EXPECT_EQ(one.size(), 12u);  // six streams, three piece indexes, update.dat, state, lock
    EXPECT_TRUE(one == two);
}

// A file of many pieces is compressed on all threads at once (with two threads
// from 8 pieces on), beside small files that share the threads: the trees are
// the same, and the manifest gives the file's own CRC-32.
TEST_F(PublishTest, FileOnAllThreadsGivesTheSameTree) {
    std::string big;
    for (std::uint32_t i = 0; big.size() < 9 * COMPRESS_PIECE_BYTES; ++i) {
        big += i % 2 == 0 ? noiseBytes(300000, i)
                          : std::string(200000, static_cast<char>('a' + i % 26));
    }
    big.resize(9 * COMPRESS_PIECE_BYTES + 1);
    put(release / "data/big.pak", big);
    PublishSummary summary;
    publishOk(summary, 6, 1, scratch.file("one"));
    publishOk(summary, 6, 2, scratch.file("two"));
    EXPECT_TRUE(treeOf(scratch.file("one")) == treeOf(scratch.file("two")));
    EXPECT_EQ(inflateAll(slurp(scratch.file("two/data/big.pak"))), big);
    auto line = std::find_if(summary.manifest.begin(), summary.manifest.end(),
                             [](const ManifestLine& l) { return l.name == "data/big.pak"; });
    ASSERT_NE(line, summary.manifest.end());
    EXPECT_EQ(line->size, big.size());
    EXPECT_EQ(line->crc, static_cast<std::uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef*>(big.data()), big.size())));
}

TEST_F(PublishTest, LevelIsHonouredAndChangingItRewritesEveryStream) {
    PublishSummary summary;
    publishOk(summary, 1);
    std::string fast = slurp(out / "readme.txt");
    publishOk(summary, 9);
    EXPECT_EQ(summary.compressed.size(), 6u) << "streams of another level are not kept";
    EXPECT_NE(slurp(out / "readme.txt"), fast);
    publishOk(summary, 9, 0, scratch.file("fresh"));
    EXPECT_TRUE(treeOf(out) == treeOf(scratch.file("fresh")));
}

TEST_F(PublishTest, RepublishRewritesOnlyChangedFilesAndRemovesWhatLeft) {
    PublishSummary summary;
    publishOk(summary);
    std::map<std::string, StreamStamp> before;
    for (const char* name : {"zorbin.exe", "data/levels/one.map", "readme.txt", "data/empty.txt"}) {
        before[name] = stampOf(out / name);
    }
    usleep(20000);  // a rewritten stream would get a visibly later mtime

    put(release / "readme.txt", std::string(100000, 's'));  // same size, other CRC
    fs::remove_all(release / "data/levels");                // its folder goes too
    put(release / "new/file.bin", "new");
    publishOk(summary);

    EXPECT_EQ(summary.compressed, (std::vector<std::string>{"new/file.bin", "readme.txt"}));
    EXPECT_EQ(summary.kept,
              (std::vector<std::string>{"data/empty.txt", "data/world.pak", "zorbin.exe"}));
    EXPECT_EQ(summary.removed,
              (std::vector<std::string>{"data/levels/one.map", "data/levels/two.map"}));
    for (const char* name : {"zorbin.exe", "data/empty.txt"}) {
        StreamStamp now = stampOf(out / name);
        EXPECT_EQ(now.inode, before[name].inode) << name;
        EXPECT_EQ(now.mtimeNs, before[name].mtimeNs) << name;
    }
    EXPECT_NE(stampOf(out / "readme.txt").inode, before["readme.txt"].inode);
    EXPECT_FALSE(fs::exists(out / "data/levels"));
    EXPECT_TRUE(fs::exists(out / "data/empty.txt"));
    EXPECT_EQ(inflateAll(slurp(out / "readme.txt")), std::string(100000, 's'));

    // The result is what a fresh publish of the new release writes.
    publishOk(summary, 9, 0, scratch.file("fresh"));
    EXPECT_TRUE(treeOf(out) == treeOf(scratch.file("fresh")));
}

TEST_F(PublishTest, DamagedOrMissingStreamOfAnUnchangedFileIsWrittenAgain) {
    PublishSummary summary;
    publishOk(summary);
    std::string good = slurp(out / "data/levels/one.map");
    std::string damaged = good;
    damaged[damaged.size() / 2] ^= 0x55;  // same length, so only inflating finds it
    put(out / "data/levels/one.map", damaged);
    fs::remove(out / "zorbin.exe");
    publishOk(summary);
    EXPECT_EQ(summary.compressed, (std::vector<std::string>{"data/levels/one.map", "zorbin.exe"}));
    EXPECT_EQ(slurp(out / "data/levels/one.map"), good);
    EXPECT_TRUE(fs::exists(out / "zorbin.exe"));
}

TEST_F(PublishTest, FileAndFolderMayTradePlaces) {
    PublishSummary summary;
    publishOk(summary);
    fs::remove_all(release / "data");
    put(release / "data", "now a file");
    fs::remove(release / "readme.txt");
    put(release / "readme.txt/inner.txt", "now a folder");
    publishOk(summary);
    EXPECT_EQ(inflateAll(slurp(out / "data")), "now a file");
    EXPECT_EQ(inflateAll(slurp(out / "readme.txt/inner.txt")), "now a folder");
}

TEST_F(PublishTest, ManifestIsReplacedOnlyAfterEveryStreamIsInPlace) {
    PublishSummary summary;
    publishOk(summary);
    std::string oldManifest = slurp(out / "update.dat");
    put(release / "zorbin.exe", "#!/bin/sh\necho version two\n");
    put(release / "extra/added.bin", noiseBytes(50000, 9));

    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = out.string();
    bool hookRan = false;
    options.beforeManifest = [&](const std::string& manifest, std::string&) {
        hookRan = true;
        EXPECT_EQ(slurp(out / "update.dat"), oldManifest) << "update.dat replaced too early";
        std::istringstream lines(manifest);
        for (std::string line; std::getline(lines, line);) {
            std::string name = line.substr(0, line.find(','));
            EXPECT_EQ(inflateAll(slurp(out / name)), slurp(release / name)) << name;
        }
        return true;
    };
    std::vector<std::string> errors;
    ASSERT_TRUE(publishRelease(options, summary, errors));
    EXPECT_TRUE(hookRan);
    EXPECT_NE(slurp(out / "update.dat"), oldManifest);
}

// A later step (signing) adds fields after the CRC; they reach update.dat as given.
TEST_F(PublishTest, ExtraFieldsFollowTheCrc) {
    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = out.string();
    options.extraFields = [](const std::string& path, std::string& fields, std::string&) {
        fields = ",x" + std::to_string(fs::file_size(path));
        return true;
    };
    PublishSummary summary;
    std::vector<std::string> errors;
    ASSERT_TRUE(publishRelease(options, summary, errors));
    std::string manifest = slurp(out / "update.dat");
    EXPECT_NE(manifest.find("zorbin.exe,"), std::string::npos);
    EXPECT_NE(manifest.find(",x23\n"), std::string::npos) << manifest;  // zorbin.exe
    EXPECT_NE(manifest.find(",x0\n"), std::string::npos) << manifest;   // data/empty.txt
}

// A file that fails stops the others' reads; only the failure is reported, never a
// line for each file it stopped.
TEST_F(PublishTest, AFailureStopsTheOtherFilesWithoutALineOfTheirOwn) {
    for (int i = 0; i < 8; ++i) {
        put(release / ("data/part" + std::to_string(i) + ".bin"),
            std::string(std::size_t{4} << 20, static_cast<char>('a' + i)));
    }
    PublishSummary summary;
    publishOk(summary);  // so the next publish reads every file to keep its stream
    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = out.string();
    options.jobs = 2;
    options.extraFields = [](const std::string& path, std::string&, std::string& error) {
        if (path.ends_with("part0.bin")) {  // the first taken (same sizes: by name)
            error = "refused";
            return false;
        }
        return true;
    };
    std::vector<std::string> errors;
    EXPECT_FALSE(publishRelease(options, summary, errors));
    EXPECT_EQ(errors, std::vector<std::string>{"data/part0.bin: refused"});
}

TEST_F(PublishTest, FailedPublishLeavesTheOldManifest) {
    PublishSummary summary;
    publishOk(summary);
    std::string oldManifest = slurp(out / "update.dat");
    put(release / "zorbin.exe", "#!/bin/sh\necho version two\n");

    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = out.string();
    options.beforeManifest = [](const std::string&, std::string& error) {
        error = "signing refused";
        return false;
    };
    std::vector<std::string> errors;
    EXPECT_FALSE(publishRelease(options, summary, errors));
    EXPECT_EQ(errors, std::vector<std::string>{"signing refused"});
    EXPECT_EQ(slurp(out / "update.dat"), oldManifest);
    EXPECT_FALSE(fs::exists(out / "update.dat.rvk-download"));
    EXPECT_FALSE(fs::exists(out / ".ravelkin-publish/staging"));

    // A refused name stops the publish before anything in OUT_DIR changes.
    auto tree = treeOf(out);
    put(release / "temp", "scratch");
    errors.clear();
    EXPECT_FALSE(publish(summary, errors));
    EXPECT_TRUE(treeOf(out) == tree);
}

TEST_F(PublishTest, UnreadableFileFailsThePublish) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files of any mode";
    }
    PublishSummary summary;
    publishOk(summary);
    std::string oldManifest = slurp(out / "update.dat");
    put(release / "locked.bin", "secret");
    fs::permissions(release / "locked.bin", fs::perms::none);
    std::vector<std::string> errors;
    EXPECT_FALSE(publish(summary, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("locked.bin"), std::string::npos) << errors[0];
    EXPECT_EQ(slurp(out / "update.dat"), oldManifest);
    EXPECT_FALSE(fs::exists(out / "locked.bin"));
}

TEST_F(PublishTest, OutputFolderMayNotContainOrBeContainedInTheRelease) {
    struct Case {
        fs::path releaseDir;
        fs::path outDir;
    };
    for (const Case& c : {Case{release, release / "out"}, Case{release, release},
                          Case{release, scratch.path()}, Case{release, release / "data/../x/"}}) {
        PublishOptions options;
        options.releaseDir = c.releaseDir.string();
        options.outDir = c.outDir.string();
        PublishSummary summary;
        std::vector<std::string> errors;
        EXPECT_FALSE(publishRelease(options, summary, errors)) << c.outDir;
        EXPECT_EQ(errors.size(), 1u) << c.outDir;
    }
    EXPECT_FALSE(fs::exists(release / "out"));
    EXPECT_FALSE(fs::exists(release / "x"));
}

TEST_F(PublishTest, NonEmptyFolderWithoutAnEarlierPublishIsNotTouched) {
    put(out / "precious.doc", "keep me");
    PublishSummary summary;
    std::vector<std::string> errors;
    EXPECT_FALSE(publish(summary, errors));
    EXPECT_EQ(treeOf(out).size(), 1u);
}

class ResignTest : public PublishTest {
  protected:
    void SetUp() override {
        PublishTest::SetUp();
        std::string publicHex, error;
        ASSERT_TRUE(generateKeyFile(scratch.file("studio.key"), publicHex, error)) << error;
        ASSERT_TRUE(loadSecretKey(scratch.file("studio.key"), key, error)) << error;
        ASSERT_TRUE(parsePublicKeyHex(publicHex, publicKey));
    }
    std::uint64_t publishSigned(const fs::path& target) {
        PublishOptions options;
        options.releaseDir = release.string();
        options.outDir = target.string();
        std::uint64_t sequence = 0;
        makePublishSigned(options, key, std::nullopt, sequence);
        PublishSummary summary;
        std::vector<std::string> errors;
        EXPECT_TRUE(publishRelease(options, summary, errors)) << ::testing::PrintToString(errors);
        return sequence;
    }
    bool signatureVerifies(const fs::path& target) {
        ManifestSignature signature;
        UniqueFile manifest(std::fopen((target / "update.dat").c_str(), "rb"));
        return manifest &&
               readManifestSignatureFile((target / SIGNATURE_FILE_NAME).c_str(), signature) &&
               verifyManifestStream(manifest.get(), signature, publicKey);
    }
    // Every file of the tree but the signature, with its inode and time of change.
    std::map<std::string, std::tuple<std::string, ino_t, std::int64_t>> unsignedPart(
        const fs::path& root) {
        std::map<std::string, std::tuple<std::string, ino_t, std::int64_t>> files;
        for (const auto& [name, bytes] : treeOf(root)) {
            if (name != SIGNATURE_FILE_NAME) {
                const StreamStamp stamp = stampOf(root / name);
                files[name] = {bytes, stamp.inode, stamp.mtimeNs};
            }
        }
        return files;
    }
    SecretKey key;
    PublicKey publicKey{};
};

TEST_F(ResignTest, SignsTheSameReleaseAgainWithTheNextSequence) {
    const std::uint64_t published = publishSigned(out);
    const auto before = unsignedPart(out);
    ASSERT_GE(before.size(), 7u) << "update.dat, five streams, an index, the state";

    std::string error;
    ManifestSignature first, second;
    const std::int64_t expiresAt = 1797791263 + 7 * 86400;
    ASSERT_TRUE(resignRelease(out.string(), key, expiresAt, first, error)) << error;
    EXPECT_GT(first.sequence, published);
    EXPECT_EQ(first.expiresAt, expiresAt);
    EXPECT_TRUE(signatureVerifies(out));
    EXPECT_NE(slurp(out / SIGNATURE_FILE_NAME).find("expires 2026-12-27T18:27:43Z\n"),
              std::string::npos);
    EXPECT_TRUE(unsignedPart(out) == before) << "update.dat and the streams are untouched";

    // The daily job again: an expiring signature is re-signed as well.
    ASSERT_TRUE(resignRelease(out.string(), key, expiresAt + 86400, second, error)) << error;
    EXPECT_GT(second.sequence, first.sequence);
    EXPECT_EQ(second.expiresAt, expiresAt + 86400);
    EXPECT_TRUE(signatureVerifies(out));
    EXPECT_TRUE(unsignedPart(out) == before);
    EXPECT_FALSE(fs::exists(out / "update.dat.sig.rvk-download"));
}

TEST_F(ResignTest, RefusesWhatItCannotVouchFor) {
    SecretKey other;
    std::string otherHex, error;
    ASSERT_TRUE(generateKeyFile(scratch.file("other.key"), otherHex, error)) << error;
    ASSERT_TRUE(loadSecretKey(scratch.file("other.key"), other, error)) << error;
    UniqueFd heldLock;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"no such folder", [](const fs::path&) {}, "holds no release published by"},
        {"an empty folder", [](const fs::path& dir) { fs::create_directories(dir); },
         "holds no release published by"},
        {"a folder published without --sign",
         [&](const fs::path& dir) {
             PublishSummary summary;
             publishOk(summary, 9, 0, dir);
         },
         "was never signed"},
        {"update.dat changed after the signature",
         [&](const fs::path& dir) {
             publishSigned(dir);
             put(dir / "update.dat", slurp(dir / "update.dat") + "evil.exe,1,1,1,\n");
         },
         "does not verify with this key"},
        {"signed with another key",
         [&](const fs::path& dir) {
             PublishOptions options;
             options.releaseDir = release.string();
             options.outDir = dir.string();
             std::uint64_t sequence = 0;
             makePublishSigned(options, other, std::nullopt, sequence);
             PublishSummary summary;
             std::vector<std::string> errors;
             ASSERT_TRUE(publishRelease(options, summary, errors));
         },
         "does not verify with this key"},
        {"a damaged signature file",
         [&](const fs::path& dir) {
             publishSigned(dir);
             put(dir / SIGNATURE_FILE_NAME, "ravelkin-manifest-signature 1\nsequence 5\n");
         },
         "is not a signature"},
        {"a publish running",
         [&](const fs::path& dir) {
             publishSigned(dir);
             std::string lockError;
             ASSERT_TRUE(lockOutDir((dir / ".ravelkin-publish").string(), heldLock, lockError));
         },
         "another publish into this folder is running"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = scratch.file("case" + std::to_string(index++));
        c.arrange(dir);
        const bool existed = fs::exists(dir);
        const auto tree = existed ? treeOf(dir) : std::map<std::string, std::string>{};
        ManifestSignature written;
        error.clear();
        EXPECT_FALSE(resignRelease(dir.string(), key, 1797791263, written, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(fs::exists(dir), existed);
        if (existed) {
            EXPECT_TRUE(treeOf(dir) == tree) << "nothing written";
        }
        heldLock.reset();
    }
}

TEST(PublishNames, RefusedNames) {
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {"update.dat", true},
        {"temp", true},
        {"update.dat.sig", true},
        {"2024-Mar-05.log", true},
        {"game.rvk-download", true},
        {"a,b.txt", true},
        {"dir,x/file", true},
        {"line\nbreak", true},
        {"tab\there", true},
        {"cr\r", true},
        {"del\x7f", true},
        {".ravelkin-publish", true},
        {".ravelkin-publish/state", true},
        {"/abs", true},
        {"a/../b", true},
        {"", true},
        {"aux.dat", true},  // Windows cannot hold these
        {"maps/a:b.pak", true},
        {"readme.", true},
        {"update.rvk-state", true},  // the updater's record of its check
        {"Update.Rvk-State", true},  // on Windows the same file
        {"sub/update.dat", false},
        {"sub/temp", false},
        {"temp2", false},
        {"with space.txt", false},
        {"caf\xc3\xa9.txt", false},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xae.ogg", false},  // CJK folder, emoji file
        {"caf\xe9.txt", true},                                     // Latin-1: not UTF-8
        {"\xed\xa0\x80.txt", true},                                // a UTF-16 surrogate
        {"data/.hidden", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(publishNameRefusal(c.name) != nullptr, c.refused) << "'" << c.name << "'";
    }
}

// Files the updater cannot install are named in the errors, all at once.
TEST_F(PublishTest, ScanReportsEveryRefusedEntry) {
    put(release / "update.dat", "x");
    put(release / "temp", "x");
    put(release / "a,b", "x");
    put(release / "new\nline", "x");
    fs::create_symlink("zorbin.exe", release / "link.exe");
    ::mkfifo((release / "pipe").c_str(), 0644);
    std::vector<ReleaseFile> files;
    std::vector<std::string> errors;
    EXPECT_FALSE(scanRelease(release.string(), files, errors));
    ASSERT_EQ(errors.size(), 6u);
    std::string all;
    for (const std::string& e : errors) {
        all += e + "\n";
    }
    for (const char* needle : {"update.dat:", "temp:", "a,b:", "new\\x0Aline:",
                               "link.exe: symbolic link", "pipe: not a regular file"}) {
        EXPECT_NE(all.find(needle), std::string::npos) << needle << " in\n" << all;
    }
    PublishSummary summary;
    errors.clear();
    EXPECT_FALSE(publish(summary, errors));
    EXPECT_FALSE(fs::exists(out / "update.dat"));
}

TEST(ManifestFormat, CrcIsWrittenSigned) {
    struct Case {
        std::uint32_t crc;
        const char* text;
    };
    for (Case c : {Case{0, "0"}, Case{0x7FFFFFFF, "2147483647"}, Case{0x80000000, "-2147483648"},
                   Case{0xFFFFFFFF, "-1"}, Case{0xE8B7BE43, "-390611389"}}) {
        ManifestLine line{"f", 12, 3, c.crc, ""};
        EXPECT_EQ(formatManifestLine(line), std::string("f,12,3,") + c.text + "\n");
        auto parsed = parseManifest(formatManifestLine(line));
        EXPECT_EQ(parsed.at("f").crc, c.crc);
    }
    ManifestLine big{"huge.pak", 3000000000ull, 4294967296ull, 1, ",extra"};
    EXPECT_EQ(formatManifestLine(big), "huge.pak,3000000000,4294967296,1,extra\n");
}

// Four bytes that, appended to data, give the file the wanted CRC-32.
std::string forceCrc(const std::string& data, std::uint32_t wanted) {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    auto indexOfTop = [&](std::uint32_t top) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            if ((table[i] >> 24) == top) {
                return i;
            }
        }
        return 0u;
    };
    std::uint32_t indices[4];
    std::uint32_t x = ~wanted;
    for (int k = 3; k >= 0; --k) {
        indices[k] = indexOfTop(x >> 24);
        x = (x ^ table[indices[k]]) << 8;
    }
    std::uint32_t state = ~static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    std::string out = data;
    for (std::uint32_t index : indices) {
        out += static_cast<char>((state ^ index) & 0xFF);
        state = (state >> 8) ^ table[index];
    }
    return out;
}

TEST_F(PublishTest, HighCrcIsWrittenNegativeInTheManifest) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x80000000u, "-2147483648"}, {0xFFFFFFFFu, "-1"}, {0x7FFFFFFFu, "2147483647"}};
    fs::remove_all(release);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string bytes = forceCrc("file " + std::to_string(i), cases[i].first);
        ASSERT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
                  cases[i].first);
        put(release / ("f" + std::to_string(i)), bytes);
    }
    PublishSummary summary;
    publishOk(summary);
    std::string manifest = slurp(out / "update.dat");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string tail = "," + std::to_string(10) + "," + cases[i].second + "\n";
        EXPECT_NE(manifest.find("f" + std::to_string(i) + ","), std::string::npos);
        EXPECT_NE(manifest.find(tail), std::string::npos) << manifest;
    }
}

std::uint32_t zlibCrc(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Compresses `original` on each thread count; checks that every stream inflates
// to it, that the result gives its CRC-32 and length, and that all streams are
// the same bytes. Returns the stream.
std::string compressEveryWay(TempFolder& scratch, const std::string& original, int level,
                             std::initializer_list<unsigned> threadCounts) {
    std::string source = scratch.write("source", original);
    std::atomic<bool> cancel{false};
    std::string first;
    for (unsigned threads : threadCounts) {
        SCOPED_TRACE("size " + std::to_string(original.size()) + ", threads " +
                     std::to_string(threads));
        StreamResult result;
        std::string error;
        std::string target = scratch.file("stream" + std::to_string(threads));
        EXPECT_TRUE(compressFile(source, target, level, threads, result, nullptr, cancel, error))
            << error;
        std::string stream = slurp(target);
        EXPECT_EQ(result.compressedSize, stream.size());
        EXPECT_EQ(result.source.size, original.size());
        EXPECT_EQ(result.source.crc, zlibCrc(original));
        EXPECT_TRUE(verifyStream(target, result.source, nullptr, cancel, error)) << error;
        if (first.empty()) {
            first = stream;
            EXPECT_EQ(inflateAll(stream), original);
        } else {
            EXPECT_TRUE(stream == first) << "the bytes depend on the thread count";
        }
    }
    return first;
}

// Pieces of one file deflated on several threads join into one stream whose bytes
// do not depend on the thread count; one piece is exactly what plain deflate writes.
TEST(StreamWriter, PiecesJoinIntoOneStreamWhateverTheThreads) {
    TempFolder scratch{TempFolder::STAY_OUT};
    const std::uint64_t piece = COMPRESS_PIECE_BYTES;
    std::string text;
    for (int i = 0; text.size() < 3 * piece + 100; ++i) {
        text += "line " + std::to_string(i * 7919 % 100003) + " of the world map\n";
    }
    for (std::uint64_t size : std::initializer_list<std::uint64_t>{
             0, 1, piece - 1, piece, piece + 1, 3 * piece, 3 * piece + 7}) {
        std::string original = text.substr(0, size);
        std::string stream = compressEveryWay(scratch, original, 9, {1, 2, 7});
        if (size < piece) {
            uLongf length = compressBound(size);
            std::string plain(length, '\0');
            ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(plain.data()), &length,
                                reinterpret_cast<const Bytef*>(original.data()), size, 9),
                      Z_OK);
            plain.resize(length);
            EXPECT_EQ(stream, plain) << size;
        }
    }
}

// More pieces than the pipeline holds (two per thread), so its slots are reused
// several times over while pieces finish out of order: text and noise alternate
// in half pieces, so neighbouring pieces take different times to deflate.
TEST(StreamWriter, ManyPiecesLeaveThePipelineInFileOrder) {
    TempFolder scratch{TempFolder::STAY_OUT};
    const std::size_t piece = COMPRESS_PIECE_BYTES;
    const std::size_t pieces = 17;
    std::string mixed;
    for (std::uint32_t half = 0; mixed.size() < pieces * piece + 1; ++half) {
        if (half % 3 == 1) {
            mixed += noiseBytes(piece / 2, half);
        } else {
            for (int i = 0; i < 20000; ++i) {
                mixed += "tile " + std::to_string((i * 31 + half) % 977) + "\n";
            }
        }
    }
    for (std::size_t size : {pieces * piece, pieces * piece + 1}) {
        compressEveryWay(scratch, mixed.substr(0, size), 1, {1, 2, 7});
    }
}

// The check that lets a stream be verified piece by piece refuses every piece that
// could not stand at its place in the stream.
TEST(PieceCheck, RefusesPiecesThatDoNotJoin) {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += "room " + std::to_string(i * 13 % 5003) + " has a door\n";
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    PieceInput piece;
    piece.dictionary = bytes;
    piece.dictionaryLength = DEFLATE_WINDOW;
    piece.data = bytes + DEFLATE_WINDOW;
    piece.length = 100000;
    PieceInput last = piece;
    last.last = true;
    auto deflated = [](const PieceInput& input) {
        std::vector<unsigned char> out;
        EXPECT_TRUE(deflatePiece(input, 6, out));
        return out;
    };
    const std::vector<unsigned char> middle = deflated(piece);
    const std::vector<unsigned char> final = deflated(last);
    std::string otherText = text;
    otherText[DEFLATE_WINDOW + 5000] ^= 1;
    PieceInput other = piece;
    other.data = reinterpret_cast<const unsigned char*>(otherText.data()) + DEFLATE_WINDOW;
    auto with = [](std::vector<unsigned char> bytes, std::size_t cut, std::string extra) {
        bytes.resize(bytes.size() - cut);
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        return bytes;
    };
    PieceInput noDictionary = piece;
    noDictionary.dictionaryLength = 0;
    std::string shifted = text.substr(1);
    PieceInput otherDictionary = piece;
    otherDictionary.dictionary = reinterpret_cast<const unsigned char*>(shifted.data());
    struct Case {
        const char* what;
        PieceInput input;
        std::vector<unsigned char> deflated;
        bool accepted;
    };
    const Case cases[] = {
        {"a middle piece", piece, middle, true},
        {"the last piece", last, final, true},
        {"a middle piece with a final block", piece, final, false},
        {"a last piece without a final block", last, middle, false},
        {"a middle piece cut in a block", piece, with(middle, middle.size() / 2, ""), false},
        {"a middle piece without its sync flush", piece, with(middle, 4, ""), false},
        {"a middle piece with a byte after it", piece, with(middle, 0, std::string(1, '\0')),
         false},
        {"the last piece with a byte after it", last, with(final, 0, "x"), false},
        {"the last piece cut short", last, with(final, 1, ""), false},
        {"a piece of other bytes", piece, deflated(other), false},
        {"a piece that needs the window, checked without it", noDictionary, middle, false},
        {"a piece checked with another window", otherDictionary, middle, false},
    };
    std::vector<unsigned char> scratch;
    for (const Case& c : cases) {
        PieceSums sums;
        std::string error;
        EXPECT_EQ(checkPiece(c.input, c.deflated.data(), c.deflated.size(), scratch, sums, error),
                  c.accepted)
            << c.what << ": " << error;
        if (c.accepted) {
            std::string data(reinterpret_cast<const char*>(c.input.data), c.input.length);
            EXPECT_EQ(sums.crc, zlibCrc(data)) << c.what;
            EXPECT_EQ(sums.adler, adler32(1, c.input.data, static_cast<uInt>(c.input.length)))
                << c.what;
        } else {
            EXPECT_FALSE(error.empty()) << c.what;
        }
    }
}

// A stream that is not whole is never taken for the file.
TEST(StreamWriter, VerifyRefusesBadStreams) {
    TempFolder scratch{TempFolder::STAY_OUT};
    std::string original(5000, 'x');
    std::string source = scratch.write("source", original);
    std::atomic<bool> cancel{false};
    StreamResult result;
    std::string error;
    ASSERT_TRUE(compressFile(source, scratch.file("good"), 6, 1, result, nullptr, cancel, error));
    std::string good = slurp(scratch.file("good"));
    SourceDigest other = result.source;
    other.crc ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        SourceDigest expected;
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 3), result.source},
        {"trailing bytes", good + "x", result.source},
        {"other CRC", good, other},
        {"other size", good, SourceDigest{4999, result.source.crc}},
        {"empty", "", result.source},
        {"gzip", std::string("\x1f\x8b\x08\x00", 4) + good, result.source},
    };
    for (const Case& c : cases) {
        std::string path = scratch.write("bad", c.bytes);
        EXPECT_FALSE(verifyStream(path, c.expected, nullptr, cancel, error)) << c.what;
    }
    EXPECT_TRUE(verifyStream(scratch.file("good"), result.source, nullptr, cancel, error));
}

// A file past 2 GiB: sizes are 64-bit decimals and memory stays flat while streaming.
TEST_F(PublishTest, FileOfMoreThanTwoGibibytes) {
    fs::remove_all(release);
    fs::create_directories(release);
    const std::uint64_t size = (1ull << 31) + 5;
    {
        std::ofstream sparse(release / "huge.pak", std::ios::binary);
        sparse << "head";
    }
    fs::resize_file(release / "huge.pak", size);  // sparse: zeros cost no disk
    PublishSummary summary;
    // The sizes past 2^31 are what is tested: the largest pieces keep the
    // per-piece work small enough for the sanitizer builds.
    PublishOptions options;
    options.releaseDir = release.string();
    options.outDir = out.string();
    options.level = 1;
    options.pieceBytes = 16u << 20;
    std::vector<std::string> errors;
    ASSERT_TRUE(publishRelease(options, summary, errors)) << (errors.empty() ? "" : errors.front());
    ASSERT_EQ(summary.manifest.size(), 1u);
    const ManifestLine& line = summary.manifest[0];
    EXPECT_EQ(line.size, size);
    EXPECT_EQ(line.compressedSize, fs::file_size(out / "huge.pak"));
    std::string manifest = slurp(out / "update.dat");
    EXPECT_EQ(manifest.substr(0, manifest.find(',', 9) + 1),
              "huge.pak," + std::to_string(line.compressedSize) + ",");
    EXPECT_NE(manifest.find(",2147483653,"), std::string::npos) << manifest;
}

}  // namespace
