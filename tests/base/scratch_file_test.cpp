// The opens of the updater's own files: what each mode does with a regular file, a second name
// of a file outside, a link (POSIX), a FIFO (POSIX), a folder and nothing at all. Linux and
// Windows (under Wine) run the same table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/file_writer.h"
#include "base/scratch_file.h"
#include "base/unique_file.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Shaped as a daily log's first entry: under Wine LOG keeps only what begins so.
const std::string OLD = "\r\n2024-Mar-05.12.00.00 - old bytes";
const std::string OUTSIDE = "outside, never to change";

// What occupies the name "own" before the operation under test. HARD_LINK and LINK both lead to
// the victim file in the other folder.
enum class Stands { NOTHING, REGULAR, HARD_LINK, LINK, FIFO, FOLDER };

const char* nameOf(Stands stands) {
    switch (stands) {
        case Stands::NOTHING:
            return "nothing";
        case Stands::REGULAR:
            return "a regular file";
        case Stands::HARD_LINK:
            return "a hard link";
        case Stands::LINK:
            return "a link";
        case Stands::FIFO:
            return "a FIFO";
        case Stands::FOLDER:
            return "a folder";
    }
    return "?";
}

// What each mode makes of what stands at the name.
enum class Result {
    OPENS_OLD,  // the old file, as it was
    OPENS_NEW,  // a new empty file in its place (what stood there removed)
    FAILS,      // nothing opened, nothing removed
};

class ScratchFileTest : public ::testing::Test {
  protected:
    // Needs "own" to be free and the victim to exist, so clear() runs before it: making a hard
    // link fails if the new name is taken or its target is missing.
    void plant(Stands stands) {
        switch (stands) {
            case Stands::NOTHING:
                break;
            case Stands::REGULAR:
                writeFile("own", OLD);
                break;
            case Stands::HARD_LINK:
                fs::create_hard_link(victim, "own");
                break;
            case Stands::LINK:
                fs::create_symlink(victim, "own");
                break;
            case Stands::FIFO:
#ifndef _WIN32
                // A failed ASSERT leaves only plant(), not the test that called it.
                ASSERT_EQ(::mkfifo("own", 0644), 0);
#endif
                break;
            case Stands::FOLDER:
                fs::create_directory("own");
                break;
        }
    }
    // Resets both sides between cases. Removing "own" first takes away a leftover second name of
    // the victim, or a link without following it, before the victim gets its known bytes back.
    void clear() {
        std::error_code ignored;
        fs::remove_all("own", ignored);
        writeFile(victim, OUTSIDE);
    }

    TempFolder folder;
    TempFolder outside{TempFolder::STAY_OUT};
    // Initialised from outside, so it must stay declared after it.
    const std::string victim = outside.file("victim.bin");
};

// Every test here loops over this list, so a kind left out of it is not exercised on that
// platform.
std::vector<Stands> standings() {
#ifdef _WIN32
    // Wine makes no link of Windows' own (CreateSymbolicLink does nothing there), and no FIFO.
    return {Stands::NOTHING, Stands::REGULAR, Stands::HARD_LINK, Stands::FOLDER};
#else
    return {Stands::NOTHING, Stands::REGULAR, Stands::HARD_LINK,
            Stands::LINK,    Stands::FIFO,    Stands::FOLDER};
#endif
}

// The kinds that count as planted: where a mode replaces one of them, it must also report which it
// removed. A regular file or a folder is never reported.
bool planted(Stands stands) {
    return stands == Stands::HARD_LINK || stands == Stands::LINK || stands == Stands::FIFO;
}

// The expected result of a mode, and what it reports as removed.
Result expected(ScratchMode mode, Stands stands) {
    if (stands == Stands::FOLDER) {
        return Result::FAILS;
    }
    switch (mode) {
        case ScratchMode::CREATE:
            // Even a regular file gives way here: its old bytes must not survive.
            return Result::OPENS_NEW;
        case ScratchMode::APPEND:
        case ScratchMode::READ:
            // Neither mode makes a file, so a free name fails just as a link does.
            return stands == Stands::REGULAR ? Result::OPENS_OLD : Result::FAILS;
        case ScratchMode::REWRITE:
            // Creates only at a free name; a hard link, link or FIFO is refused and stays where it
            // is.
            return stands == Stands::REGULAR   ? Result::OPENS_OLD
                   : stands == Stands::NOTHING ? Result::OPENS_NEW
                                               : Result::FAILS;
        case ScratchMode::LOG:
            // Keeps a regular file's entries but, unlike APPEND, replaces a planted name with a
            // new file instead of failing.
            return stands == Stands::REGULAR ? Result::OPENS_OLD : Result::OPENS_NEW;
    }
    return Result::FAILS;
}

// Runs the full table, five modes over each kind: 30 cases with the six POSIX kinds, 20 with the
// four on Windows. Each case opens, writes "new" where the mode can write, closes, and then
// compares both the name and the victim with what expected() says.
TEST_F(ScratchFileTest, EachModeOpensOnlyARegularFileOfOneNameAndNeverWritesThroughAnother) {
    const struct {
        ScratchMode mode;
        const char* name;
    } modes[] = {{ScratchMode::CREATE, "CREATE"},
                 {ScratchMode::REWRITE, "REWRITE"},
                 {ScratchMode::APPEND, "APPEND"},
                 {ScratchMode::READ, "READ"},
                 {ScratchMode::LOG, "LOG"}};
    for (const auto& mode : modes) {
        for (const Stands stands : standings()) {
            SCOPED_TRACE(std::string(mode.name) + " over " + nameOf(stands));
            clear();
            plant(stands);
            // Starts at a value most cases do not expect, so an open that forgets to set it is
            // noticed wherever NOTHING is due.
            Planted removed = Planted::SPECIAL;
            UniqueFile file(openScratchFile("own", mode.mode, &removed));
            const Result result = expected(mode.mode, stands);
            ASSERT_EQ(file != nullptr, result != Result::FAILS) << std::strerror(errno);
            if (file != nullptr && mode.mode != ScratchMode::READ) {
                EXPECT_GE(std::fputs("new", file.get()), 0);
            }
            // The written text may still sit in the stdio buffer; closing brings it to the file,
            // so the checks below see any write that reached the victim.
            file.reset();
            EXPECT_EQ(readFile(victim), OUTSIDE);
            if (stands == Stands::FOLDER) {
                EXPECT_TRUE(fs::is_directory("own"));
                continue;
            }
            const bool newlyMade = result == Result::OPENS_NEW;
            // Something is reported only if a new file took the place of a planted name. CREATE
            // over a regular file makes a new file yet reports NOTHING; CREATE over a FIFO reports
            // SPECIAL; APPEND over a link fails and reports NOTHING.
            const Planted expectedRemoved = !newlyMade || !planted(stands) ? Planted::NOTHING
                                            : stands == Stands::HARD_LINK  ? Planted::HARD_LINK
                                            : stands == Stands::LINK       ? Planted::LINK
                                                                           : Planted::SPECIAL;
            EXPECT_EQ(removed, expectedRemoved);
            if (result == Result::FAILS) {
                // symlink_status looks at the link itself. A refused open must leave the name in
                // place, and must not create one where nothing stood.
                EXPECT_EQ(fs::exists(fs::symlink_status("own")), stands != Stands::NOTHING);
                continue;
            }
            const std::string before = result == Result::OPENS_OLD ? OLD : "";
            std::string after = before + "new";  // APPEND, LOG
            if (mode.mode == ScratchMode::READ) {
                after = before;
            } else if (mode.mode == ScratchMode::CREATE) {
                after = "new";
            } else if (mode.mode == ScratchMode::REWRITE) {
                // REWRITE starts at offset 0 without truncating: "new" covers the first three
                // bytes of OLD ("\r\n2") and the rest, from "024-Mar", stays. The empty case is
                // split off because substr(3) would throw on an empty string.
                after = before.empty() ? "new" : "new" + before.substr(3);
            }
            EXPECT_FALSE(fs::is_symlink("own"));
            // A count of 1 shows that the opened file is not another name of the victim.
            EXPECT_EQ(fs::hard_link_count("own"), 1u);
            EXPECT_EQ(readFile("own"), after);
        }
    }
}

// The handle of the side-by-side inflate: CREATE's rules, then writes by offset
// (out of order, one past a gap) read back through the same handle.
TEST_F(ScratchFileTest, ACreatedHandleKeepsCreatesRulesAndReadsBackWhatItWroteByOffset) {
    for (const Stands stands : standings()) {
        SCOPED_TRACE(nameOf(stands));
        clear();
        plant(stands);
        Planted removed = Planted::SPECIAL;
        const FileHandle file = createScratchHandle("own", &removed);
        EXPECT_EQ(readFile(victim), OUTSIDE);
        if (stands == Stands::FOLDER) {
            EXPECT_EQ(file, NO_FILE);
            EXPECT_TRUE(fs::is_directory("own"));
            continue;
        }
        // A folder is the only kind that may refuse the handle; all others must end as a new file.
        ASSERT_NE(file, NO_FILE) << std::strerror(errno);
        EXPECT_EQ(removed, stands == Stands::HARD_LINK ? Planted::HARD_LINK
                           : stands == Stands::LINK    ? Planted::LINK
                           : stands == Stands::FIFO    ? Planted::SPECIAL
                                                       : Planted::NOTHING);
        // Writing the tail first leaves bytes 4 to 7 unwritten. They must read back as zeros,
        // giving 4 + 4 + 4 = 12 bytes.
        EXPECT_TRUE(writeFileAt(file, "tail", 4, 8));
        EXPECT_TRUE(writeFileAt(file, "head", 4, 0));
        char back[12] = {};
        EXPECT_EQ(readFileAt(file, back, sizeof back, 0), 12);
        // The explicit length of 12 keeps the zeros in the middle from ending the expected string
        // early.
        EXPECT_EQ(std::string(back, sizeof back), std::string("head\0\0\0\0tail", 12));
        EXPECT_TRUE(closeWrittenFile(file));
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status("own")));
        EXPECT_EQ(fs::hard_link_count("own"), 1u);
        // Reads again by name after the close, to show that the bytes went to the file standing at
        // "own" and not only to the open handle.
        EXPECT_EQ(readFile("own"), std::string("head\0\0\0\0tail", 12));
        EXPECT_EQ(readFile(victim), OUTSIDE);
    }
}

// Unlike an open with CREATE, this removes a planted name without putting a file there, and a
// regular file survives it.
TEST_F(ScratchFileTest, RemovePlantedTakesTheNameAndLeavesFilesAndFolders) {
    for (const Stands stands : standings()) {
        SCOPED_TRACE(nameOf(stands));
        clear();
        plant(stands);
        const Planted removed = removePlanted("own");
        EXPECT_EQ(removed, stands == Stands::HARD_LINK ? Planted::HARD_LINK
                           : stands == Stands::LINK    ? Planted::LINK
                           : stands == Stands::FIFO    ? Planted::SPECIAL
                                                       : Planted::NOTHING);
        EXPECT_EQ(fs::exists(fs::symlink_status("own")),
                  stands == Stands::REGULAR || stands == Stands::FOLDER);
        EXPECT_EQ(readFile(victim), OUTSIDE);
        // For the hard link case the count falls from 2 back to 1: the second name is gone while
        // the victim keeps its bytes.
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
    }
    // A name outside the game folder is never removed.
    EXPECT_EQ(removePlanted(victim.c_str()), Planted::NOTHING);
}

TEST_F(ScratchFileTest, RemoveOwnFileDeletesTheNameNeverWhatItLeadsToNorAFolder) {
    for (const Stands stands : standings()) {
        SCOPED_TRACE(nameOf(stands));
        clear();
        plant(stands);
        // True only if a name was deleted. A regular file counts here, which removePlanted would
        // have left alone; a missing name and a folder both give false.
        EXPECT_EQ(removeOwnFile("own"), stands != Stands::NOTHING && stands != Stands::FOLDER);
        // Checked without following links, so a link left behind would show up even though its
        // target still exists.
        EXPECT_EQ(fs::exists(fs::symlink_status("own")), stands == Stands::FOLDER);
        EXPECT_EQ(readFile(victim), OUTSIDE);
        // The filler an own file is replaced by on Windows is gone too.
        EXPECT_FALSE(fs::exists("own.rvk-validator"));
    }
}

}  // namespace
