// Records taken from the one pass over the $MFT must walk as records read
// alone: odd layouts that the table keeps byte for byte or leaves to the
// volume, and the progress line the pass shows on a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "synthetic_volume.h"
#include "walk_output.h"
#include "walker/passes/progress_line.h"

namespace {

struct OddRecord {
    const char* name;
    Bytes record;  // record 16, which the root's entry "a" names
    const char* listing;
};

void PrintTo(const OddRecord& odd, std::ostream* out) { *out << odd.name; }

Bytes FileNameCutTo(const std::u16string& name, uint16_t length)
{
    Bytes attribute = MakeFileNameAttribute(name, 1);
    attribute.resize(length);
    PutU16(attribute, 4, length);
    return attribute;
}

Bytes NotInUse(Bytes record)
{
    PutU16(record, 0x16, 0);
    Protect(record, 0x30);
    return record;
}

const std::string kRootWithEntry = "File Name\n\tFile Name: r\nIndex Root\n\tFile Name: a\n";

class TableRecord : public testing::TestWithParam<OddRecord> {};

// RunOnImage walks each image with the table and with every record read alone
// and expects the same listing; these records take the table's rarer paths.
TEST_P(TableRecord, WalksAsTheRecordReadAlone)
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, DirectoryRecord(u"r", {MakeIndexEntry(16, u"a", 1), MakeLastEntry()}));
    PutRecord(image, 16, GetParam().record);
    EXPECT_EQ(WalkOutput(image), kRootWithEntry + GetParam().listing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableRecord,
    testing::Values(
        OddRecord{"NamedFileNameAttribute",
                  MakeFileRecord({MakeResidentAttribute(0x30, MakeFileNameValue(u"kept whole", 1), u"x")}),
                  "File Name\n\tFile Name: kept whole\n"},
        OddRecord{"FileNameCutByItsLength", MakeFileRecord({FileNameCutTo(u"cut", 0x18 + 0x42 + 2)}),
                  "File Name\n\tFile Name: c\n"},
        OddRecord{"FileNameTooShortForAName", MakeFileRecord({FileNameCutTo(u"none", 0x18 + 0x30)}), "File Name\n"},
        OddRecord{"DosAndWin32Names",
                  MakeFileRecord({MakeFileNameAttribute(u"LONGNA~1", 2, 0), MakeFileNameAttribute(u"long name", 1, 1)}),
                  "File Name\nFile Name\n\tFile Name: long name\n"},
        OddRecord{"NamesBeyondAscii",
                  MakeFileRecord({MakeFileNameAttribute(u"caf\u00e9", 1, 0), MakeFileNameAttribute(u"\u65e5\u672c", 0, 1)}),
                  "File Name\n\tFile Name: caf\u00e9\nFile Name\n\tFile Name: \u65e5\u672c\n"},
        OddRecord{"RecordNotInUse", NotInUse(FileRecordNamed(u"deleted")), "File Name\n\tFile Name: deleted\n"},
        OddRecord{"NotAFileRecord", Bytes(1024, 0x5A), "invalid file record!\n"}),
    [](const testing::TestParamInfo<OddRecord>& info) { return info.param.name; });

// What the line looks like, read back from a stream standing in for the terminal.
std::string Shown(void (*use)(ProgressLine&), std::chrono::milliseconds quietStart)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* terminal = open_memstream(&text, &length);
    {
        ProgressLine line("reading the $MFT", terminal, quietStart);
        use(line);
    }
    std::fclose(terminal);
    std::string shown(text, length);
    std::free(text);
    return shown;
}

TEST(ProgressLine, ShowsTheShareDoneAndErasesItself)
{
    const auto quarter = [](ProgressLine& line) { line.Update(1, 4); };
    EXPECT_EQ(Shown(quarter, std::chrono::milliseconds(0)),
              "\rrawtree: reading the $MFT: 25%\r                              \r");
    // Redrawn a few times a second, not at every update.
    const auto many = [](ProgressLine& line) {
        for (int i = 1; i <= 1000; ++i) line.Update(i, 1000);
    };
    EXPECT_EQ(Shown(many, std::chrono::milliseconds(0)),
              "\rrawtree: reading the $MFT: 0%\r                             \r");
    // A short step shows nothing.
    EXPECT_EQ(Shown(quarter, std::chrono::milliseconds(60000)), "");
}

TEST(ProgressLine, WithoutATerminalNothingIsWritten)
{
    ProgressLine line("reading the $MFT", nullptr, std::chrono::milliseconds(0));
    line.Update(1, 2);
    line.Erase();
}

}  // namespace
