// processManifest itself over a real update.dat in the game folder: which lines become entries,
// which entries are refused for their fields, and which are handed on to be updated, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/transfer_state.h"
#include "log/daily_log.h"
#include "support/fixed_log.h"
#include "support/served_folder.h"
#include "support/temp_folder.h"
#include "update/update_run.h"

namespace {

using Names = std::vector<std::string>;

struct ManifestCase {
    const char* label;
    std::string bytes;
    Names updated;  // entries of four or more fields, none of them in the folder: fetched in order
    Names short_;   // entries of fewer fields, as the log names them
};

void PrintTo(const ManifestCase& c, std::ostream* os) {
    *os << c.label;
}

class ProcessManifestTest : public ServedFolderTest,
                            public ::testing::WithParamInterface<ManifestCase> {
  protected:
    // The names of the entries the run fetched (the server has none of them).
    Names fetched() {
        Names names;
        for (const std::string& path : server.requests()) {
            names.push_back(path.substr(std::string("/updates/").size()));
        }
        return names;
    }
    // The names of the entries the log refused as short lines.
    static Names refusedAsShort() {
        const std::string prefix = "Invalid manifest line:  Error updating ";
        Names names;
        for (const std::string& entry : fixedLogEntries()) {
            if (entry.rfind(prefix, 0) == 0) {
                names.push_back(entry.substr(prefix.size()));
            }
        }
        return names;
    }
};

TEST_P(ProcessManifestTest, HandsEveryEntryOnInOrder) {
    writeFile("update.dat", GetParam().bytes);
    processManifest();
    EXPECT_EQ(fetched(), GetParam().updated);
    EXPECT_EQ(refusedAsShort(), GetParam().short_);
}

// A name that keeps a CR shows it in the log as "\x0D"; so the last line of
// each stream is a short one, where a CR left behind would show.
INSTANTIATE_TEST_SUITE_P(
    Streams, ProcessManifestTest,
    ::testing::Values(
        ManifestCase{"LfEnds", "a,1,2,3\nb,4,5,-6\nc\n", {"a", "b"}, {"c"}},
        ManifestCase{"CrLfEnds", "a,1,2,3\r\nb,4,5,-6\r\nc\r\n", {"a", "b"}, {"c"}},
        ManifestCase{"LastLineWithoutLf", "a,1,2,3\nb,4,5,-6\nc", {"a", "b"}, {"c"}},
        ManifestCase{"LastCrLfLineWithoutLf", "a,1,2,3\r\nc,1\r\nd", {"a"}, {"c", "d"}},
        ManifestCase{"Empty", "", {}, {}}, ManifestCase{"BlankLinesOnly", "\n\n\r\n\n", {}, {}},
        ManifestCase{"BlankLinesBetween", "\n\na,1,2,3\n\n\r\n\nb,4,5,-6\n\n", {"a", "b"}, {}},
        ManifestCase{"LoneCrStays", "a\rb,1\n", {}, {"a\\x0Db"}},
        ManifestCase{"CrCrLfKeepsOneCr", "a\r\r\n", {}, {"a\\x0D"}},
        ManifestCase{"CrAtEndOfFileStays", "a\r", {}, {"a\\x0D"}},
        ManifestCase{"CrOnlyLineIsNotEmpty", "\r\r\n", {}, {"\\x0D"}},
        ManifestCase{"SpacesLineIsAnEntry", "  \n", {}, {"  "}},
        ManifestCase{
            "SubstituteEndsText", std::string("a,1,2,3\nb\n\x1A") + "c,7,8,9\n", {"a"}, {"b"}},
        ManifestCase{"SubstituteMidLine", std::string("a,1,2,3\nb,4,5\x1A") + "c\n", {"a"}, {"b"}},
        ManifestCase{"SubstituteAfterCr", std::string("a\r\x1A\n") + "b\n", {}, {"a\\x0D"}},
        ManifestCase{"SubstituteFirst", std::string("\x1A") + "a,1,2,3\n", {}, {}},
        ManifestCase{"NulBytesStay", std::string("a\0b,1\n", 6), {}, {"a\\x00b"}},
        ManifestCase{"ExtraFieldsAreNoHarm", "a,1,2,3,,more,fields\n", {"a"}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProcessManifestTest, AManifestThatCannotBeReadUpdatesNothing) {
    for (bool asFolder : {false, true}) {
        if (asFolder) {
            writeFile("update.dat/inside", "a,1,2,3\n");
        }
        processManifest();
        EXPECT_TRUE(server.requests().empty()) << asFolder;
    }
    EXPECT_EQ(fixedLogEntries(), (Names{"Unable to open update.dat", "Unable to open update.dat"}));
}

TEST_F(ProcessManifestTest, EachEntryIsCurrentByItsNameWhileItIsHandled) {
    // The worker's message names currentFile: the entry's name, not its line or last field.
    writeFile("b.pak.rvk-download/in-the-way", "");
    // b.pak's body is too big to be kept in memory: it needs the scratch name.
    writeFile("update.dat", "data/a.pak,1,2,3\nb.pak,40000,5,6\n");
    processManifest();
    const auto boxes = dialog.messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Cannot open the file b.pak for writing.", 0), 0u)
        << boxes[0].text;
    EXPECT_EQ(fetched(), (Names{"data/a.pak"}));
}

}  // namespace
