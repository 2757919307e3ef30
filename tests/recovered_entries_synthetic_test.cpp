// Names that records hold and their directory's index lost, and records whose
// directory is gone, on synthetic volumes: which qualify, and the exact lines
// they bring.
#include <gtest/gtest.h>

#include <string>

#include "synthetic_volume.h"

namespace {

constexpr uint16_t kInUse = 0x0001, kDirectory = 0x0002;
constexpr uint16_t kRootSequence = 5;

uint64_t Reference(uint64_t record, uint16_t sequence) { return record | uint64_t{sequence} << 48; }

Bytes NameIn(const std::u16string& name, uint64_t parent, uint8_t nameSpace = 1, uint16_t id = 0)
{
    return MakeResidentAttribute(0x30, MakeFileNameValue(name, nameSpace, parent), u"", id);
}

Bytes Record(const std::vector<Bytes>& attributes, uint16_t flags = kInUse, uint16_t sequence = 1)
{
    Bytes record = MakeFileRecord(attributes);
    PutU16(record, 0x10, sequence);  // both in the first stretch, clear of its guarded end
    PutU16(record, 0x16, flags);
    return record;
}

Bytes Directory(const std::vector<Bytes>& names, const std::vector<Bytes>& entries, uint16_t sequence = 1)
{
    std::vector<Bytes> attributes = names;
    attributes.push_back(MakeIndexRootAttribute(entries, u"$I30", 9));
    return Record(attributes, kInUse | kDirectory, sequence);
}

// An $MFT of 32 records that record 0 maps, so the one pass reads it; the
// root names itself, as a real root does.
SyntheticImage ImageWithRoot(const std::vector<Bytes>& rootEntries)
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 0, MakeFileRecord({MakeNonResidentAttribute(0x80, RunList({RunElement(8, 4)}), 0, 8 * 4096)}));
    PutRecord(image, 5, Directory({NameIn(u".", Reference(5, kRootSequence), 3)}, rootEntries, kRootSequence));
    return image;
}

// With the $MFT table: without it no record is known before it is walked.
std::string WalkWithTable(const SyntheticImage& image)
{
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    WriteFile(path, image.bytes);
    const RunResult run = RunOnImageFile(path, RunSettings{});
    EXPECT_EQ(run.status, 0);
    const std::string header = kImageHeader;
    EXPECT_EQ(run.output.substr(0, header.size()), header);
    return run.output.substr(std::min(header.size(), run.output.size()));
}

const std::string kRootWalk = "File Name\n\tFile Name: .\nIndex Root\n";

// The listing after the image's header, planned on several threads and
// entry by entry alike.
void ExpectPlannedAndEntryByEntry(const SyntheticImage& image, const std::string& expected)
{
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    WriteFile(path, image.bytes);
    RunSettings planned;
    planned.threads = 3;
    RunSettings entryByEntry;
    entryByEntry.entryByEntry = true;
    for (const RunSettings& settings : {planned, entryByEntry}) {
        const RunResult run = RunOnImageFile(path, settings);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output.substr(std::min(run.output.size(), std::string(kImageHeader).size())), expected);
    }
}

TEST(RecoveredEntries, OnlyLinksToTheDirectoryItselfThatItsIndexDidNotList)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image =
        ImageWithRoot({MakeIndexEntry(16, u"listed", 1), MakeIndexEntry(17, u"x", 1), MakeLastEntry()});
    PutRecord(image, 16, Record({NameIn(u"listed", root)}));
    // Listed under one name only: the other comes back.
    PutRecord(image, 17, Record({NameIn(u"x", root, 1, 1), NameIn(u"y", root, 1, 2)}));
    // A parent reference from before the root's record was last reused.
    PutRecord(image, 18, Record({NameIn(u"stale", Reference(5, kRootSequence - 1))}));
    // A long name and its DOS name: the DOS name brings no entry of its own.
    PutRecord(image, 19, Record({NameIn(u"long name", root, 1, 1), NameIn(u"LONGNA~1", root, 2, 2)}));
    // A record not in use.
    PutRecord(image, 20, Record({NameIn(u"deleted", root)}, 0));
    // A file whose $FILE_NAME lies in an extension record: it counts for the base record.
    PutRecord(image, 21, Record({MakeResidentAttribute(0x20, Concat({MakeAttributeListEntry(0x30, 0, 22, 1)}))}));
    Bytes extension = Record({NameIn(u"in extension", root, 1, 1)});
    PutU64(extension, 0x20, Reference(21, 1));
    PutRecord(image, 22, extension);
    // A name that names a file as its parent.
    PutRecord(image, 23, Record({NameIn(u"under a file", Reference(16, 1))}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "\tFile Name: listed\nFile Name\n\tFile Name: listed\n"
                                        "\tFile Name: x\nFile Name\n\tFile Name: x\nFile Name\n\tFile Name: y\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: y\nFile Name\n\tFile Name: x\nFile Name\n\tFile Name: y\n"
                                        "\tFile Name: long name\nFile Name\n\tFile Name: long name\nFile Name\n"
                                        "\tFile Name: in extension\nFile Name\n\tFile Name: in extension\n"
                                        // No directory holds these two any more.
                                        "Orphan Entries\n"
                                        "\tFile Name: stale\nFile Name\n\tFile Name: stale\n"
                                        "\tFile Name: under a file\nFile Name\n\tFile Name: under a file\n");
}

// Whether the index lists a name is told by its hash, whichever of the
// record's names the entry was matched to: a DOS name first, a name the
// index lost after it, and one name in two directories, which the entry is
// matched to in the other (whose index lists none). Planned on several
// threads and entry by entry.
TEST(RecoveredEntries, ListedNamesAreToldByTheirHashWhereverTheRecordHoldsThem)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image = ImageWithRoot({MakeIndexEntry(16, u"long name", 1), MakeIndexEntry(17, u"a", 1),
                                          MakeIndexEntry(18, u"same", 1), MakeLastEntry()});
    PutRecord(image, 16, Record({NameIn(u"LONGNA~1", root, 2, 1), NameIn(u"long name", root, 1, 2)}));
    PutRecord(image, 17, Record({NameIn(u"A~1", root, 2, 1), NameIn(u"a", root, 1, 2), NameIn(u"b", root, 1, 3)}));
    PutRecord(image, 18, Record({NameIn(u"same", Reference(19, 1), 1, 1), NameIn(u"same", root, 1, 2)}));
    PutRecord(image, 19, Directory({NameIn(u"other", root)}, {MakeLastEntry()}));
    ExpectPlannedAndEntryByEntry(
        image, kRootWalk +
                   "\tFile Name: long name\nFile Name\nFile Name\n\tFile Name: long name\n"
                   "\tFile Name: a\nFile Name\nFile Name\n\tFile Name: a\nFile Name\n\tFile Name: b\n"
                   "\tFile Name: same\nFile Name\n\tFile Name: same\nFile Name\n\tFile Name: same\n"
                   "Recovered Entries\n"
                   "\tFile Name: b\nFile Name\nFile Name\n\tFile Name: a\nFile Name\n\tFile Name: b\n"
                   "\tFile Name: other\nFile Name\n\tFile Name: other\nIndex Root\n"
                   // Its index lists none of its names.
                   "Recovered Entries\n"
                   "\tFile Name: same\nFile Name\n\tFile Name: same\nFile Name\n\tFile Name: same\n");
}

// The links of names that their directory's index lists are left out as
// the model is built, and the rest are told as the listing goes: a file's
// first four names and those past them alike, planned and entry by entry.
TEST(RecoveredEntries, ManyNamesOfOneFileAreToldWhereverTheyLie)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image =
        ImageWithRoot({MakeIndexEntry(16, u"a", 1), MakeIndexEntry(16, u"c", 1), MakeIndexEntry(16, u"e", 1),
                       MakeIndexEntry(16, u"g", 1), MakeLastEntry()});
    std::vector<Bytes> names;
    const std::u16string letters = u"abcdefg";
    for (size_t k = 0; k < letters.size(); ++k)
        names.push_back(NameIn(letters.substr(k, 1), root, 1, static_cast<uint16_t>(k + 1)));
    PutRecord(image, 16, Record(names));
    std::string file;
    for (char16_t letter : letters) file += std::string("File Name\n\tFile Name: ") + static_cast<char>(letter) + "\n";
    std::string expected = kRootWalk;
    for (const char* name : {"a", "c", "e", "g"}) expected += std::string("\tFile Name: ") + name + "\n" + file;
    expected += "Recovered Entries\n";
    for (const char* name : {"b", "d", "f"}) expected += std::string("\tFile Name: ") + name + "\n" + file;
    ExpectPlannedAndEntryByEntry(image, expected);
}

// A lost directory comes back with its own lost names under a heading of its
// own; a file with a link in each directory comes back in each, under the
// name it has there.
TEST(RecoveredEntries, ARecoveredDirectoryRecoversItsOwnLostNames)
{
    const uint64_t root = Reference(5, kRootSequence), lostDirectory = Reference(16, 3);
    SyntheticImage image = ImageWithRoot({MakeLastEntry()});
    PutRecord(image, 16, Directory({NameIn(u"d", root)}, {MakeLastEntry()}, 3));
    PutRecord(image, 17, Record({NameIn(u"f", lostDirectory)}));
    PutRecord(image, 18, Record({NameIn(u"g", root, 1, 1), NameIn(u"h", lostDirectory, 1, 2)}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "Recovered Entries\n"
                                        "\tFile Name: d\nFile Name\n\tFile Name: d\nIndex Root\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: f\nFile Name\n\tFile Name: f\n"
                                        "\tFile Name: h\nFile Name\n\tFile Name: g\nFile Name\n\tFile Name: h\n"
                                        "\tFile Name: g\nFile Name\n\tFile Name: g\nFile Name\n\tFile Name: h\n");
}

// Without the directory bit in its record's header a record's index brings
// no recovered names; a directory already walked is not walked again.
TEST(RecoveredEntries, FollowsDirectoriesWithTheGuardsOfIndexEntries)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image =
        ImageWithRoot({MakeIndexEntry(16, u"plain", 1), MakeIndexEntry(17, u"d", 1), MakeLastEntry()});
    Bytes notDirectory = Directory({NameIn(u"plain", root)}, {MakeLastEntry()});
    PutU16(notDirectory, 0x16, kInUse);
    PutRecord(image, 16, notDirectory);
    PutRecord(image, 20, Record({NameIn(u"under plain", Reference(16, 1))}));
    // d is listed, and also named by a second, lost name: it is not walked twice.
    PutRecord(image, 17, Directory({NameIn(u"d", root, 1, 1), NameIn(u"d again", root, 1, 2)}, {MakeLastEntry()}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "\tFile Name: plain\nFile Name\n\tFile Name: plain\nIndex Root\n"
                                        "\tFile Name: d\nFile Name\n\tFile Name: d\nFile Name\n\tFile Name: d again\n"
                                        "Index Root\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: d again\n"
                                        "Orphan Entries\n"
                                        "\tFile Name: under plain\nFile Name\n\tFile Name: under plain\n");
}

// Names holding control characters print in the notation wherever they are
// listed: in the walk, under Recovered Entries and under Orphan Entries, each
// on its one line.
TEST(RecoveredEntries, CraftedNamesStayOnTheirLinesInEverySection)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image = ImageWithRoot({MakeIndexEntry(16, u"a\n\tFile Name: b", 1), MakeLastEntry()});
    PutRecord(image, 16, Record({NameIn(u"a\n\tFile Name: b", root, 1, 1), NameIn(u"\u202Eexe.txt", root, 1, 2)}));
    PutRecord(image, 17, Directory({}, {MakeLastEntry()}));
    PutRecord(image, 18, Record({NameIn(u"\x1b[2J\r\\", Reference(17, 1))}));

    const std::string a = "\tFile Name: a\\x0a\\x09File Name: b\n", rlo = "\tFile Name: \\u202eexe.txt\n",
                      orphan = "\tFile Name: \\x1b[2J\\x0d\\\\\n";
    EXPECT_EQ(WalkWithTable(image), kRootWalk + a + "File Name\n" + a + "File Name\n" + rlo +
                                        "Recovered Entries\n" + rlo + "File Name\n" + a + "File Name\n" + rlo +
                                        "Orphan Entries\n" + orphan + "File Name\n" + orphan);
}

}  // namespace

// Only the directory's own index counts: a subdirectory that no record names
// as parent may list the same entry, and the name still comes back.
TEST(RecoveredEntries, EntriesOfASubdirectoryDoNotCountForItsParent)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image = ImageWithRoot({MakeIndexEntry(16, u"c", 1), MakeLastEntry()});
    // c's own name names the root with a stale sequence number: no record names c.
    PutRecord(image, 16,
              Directory({NameIn(u"c", Reference(5, kRootSequence - 1))}, {MakeIndexEntry(17, u"x", 1), MakeLastEntry()}));
    PutRecord(image, 17, Record({NameIn(u"x", root)}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "\tFile Name: c\nFile Name\n\tFile Name: c\nIndex Root\n"
                                        "\tFile Name: x\nFile Name\n\tFile Name: x\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: x\nFile Name\n\tFile Name: x\n");
}

namespace {

// Files of directories that lost every name, or all but a DOS name, come back
// as orphans with their subtrees; a file that a printed entry names does not.
TEST(OrphanEntries, FilesOfDirectoriesWithNoNameLeft)
{
    const uint64_t root = Reference(5, kRootSequence);
    SyntheticImage image = ImageWithRoot({MakeIndexEntry(25, u"live", 1), MakeLastEntry()});
    PutRecord(image, 16, Directory({}, {MakeLastEntry()}));
    PutRecord(image, 17, Record({NameIn(u"a", Reference(16, 1))}));
    PutRecord(image, 18, Directory({NameIn(u"sub", Reference(16, 1))}, {MakeIndexEntry(19, u"deep", 1), MakeLastEntry()}));
    PutRecord(image, 19, Record({NameIn(u"deep", Reference(18, 1))}));
    PutRecord(image, 20, Directory({NameIn(u"LOST~1", root, 2)}, {MakeLastEntry()}));
    PutRecord(image, 21, Record({NameIn(u"b", Reference(20, 1))}));
    // A hard link: listed in the root, its other name in the lost directory.
    PutRecord(image, 25, Record({NameIn(u"live", root, 1, 1), NameIn(u"gone", Reference(16, 1), 1, 2)}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "\tFile Name: live\nFile Name\n\tFile Name: live\nFile Name\n\tFile Name: gone\n"
                                        "Orphan Entries\n"
                                        "\tFile Name: a\nFile Name\n\tFile Name: a\n"
                                        "\tFile Name: sub\nFile Name\n\tFile Name: sub\nIndex Root\n"
                                        "\tFile Name: deep\nFile Name\n\tFile Name: deep\n"
                                        "\tFile Name: b\nFile Name\n\tFile Name: b\n");
}

// Lost directories that name each other: each is listed once, in record
// order, unless an earlier one's walk listed it (here p's Recovered Entries
// bring q, whose own bring p again, not entered twice).
TEST(OrphanEntries, LostDirectoriesThatNameEachOther)
{
    SyntheticImage image = ImageWithRoot({MakeLastEntry()});
    PutRecord(image, 16, Directory({NameIn(u"p", Reference(17, 1))}, {MakeLastEntry()}));
    PutRecord(image, 17, Directory({NameIn(u"q", Reference(16, 1))}, {MakeLastEntry()}));
    PutRecord(image, 18, Directory({NameIn(u"r", Reference(19, 1))}, {MakeIndexEntry(19, u"s", 1), MakeLastEntry()}));
    PutRecord(image, 19, Directory({NameIn(u"s", Reference(18, 1))}, {MakeIndexEntry(18, u"r", 1), MakeLastEntry()}));

    EXPECT_EQ(WalkWithTable(image), kRootWalk +
                                        "Orphan Entries\n"
                                        "\tFile Name: p\nFile Name\n\tFile Name: p\nIndex Root\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: q\nFile Name\n\tFile Name: q\nIndex Root\n"
                                        "Recovered Entries\n"
                                        "\tFile Name: p\n"
                                        "\tFile Name: r\nFile Name\n\tFile Name: r\nIndex Root\n"
                                        "\tFile Name: s\nFile Name\n\tFile Name: s\nIndex Root\n"
                                        "\tFile Name: r\n");
}

// With the root's record destroyed, what it held is listed as orphans, and
// the run ends as a listing that ran to its end. With nothing to list, it
// ends as before.
TEST(OrphanEntries, ADestroyedRootListsWhatItHeld)
{
    SyntheticImage image = ImageWithRoot({MakeLastEntry()});
    PutRecord(image, 5, Bytes(1024));
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    WriteFile(path, image.bytes);
    EXPECT_EQ(RunOnImageFile(path, RunSettings{}).status, 2);

    PutRecord(image, 16, Directory({NameIn(u"d", Reference(5, kRootSequence))}, {MakeIndexEntry(17, u"f", 1), MakeLastEntry()}));
    PutRecord(image, 17, Record({NameIn(u"f", Reference(16, 1))}));
    WriteFile(path, image.bytes);
    for (unsigned threads : {1u, 2u}) {
        const RunResult run = RunOnImageFile(path, RunSettings{MODEL_BUDGET_BYTES, nullptr, threads});
        EXPECT_EQ(run.output, std::string(kImageHeader) + "invalid file record!\nOrphan Entries\n"
                                                          "\tFile Name: d\nFile Name\n\tFile Name: d\nIndex Root\n"
                                                          "\tFile Name: f\nFile Name\n\tFile Name: f\n");
        EXPECT_EQ(run.status, 0);
    }
}

}  // namespace
