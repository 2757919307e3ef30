// Walks of synthetic volumes, each built for one behaviour of the listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "run/driver.h"
#include "walker/listing/tree_listing.h"
#include "synthetic_volume.h"
#include "walk_output.h"

namespace {

TEST(Walk, ListsTheSampleTreeDepthFirst)
{
    // The whole output is compared here, header lines included, whereas tests that go through
    // WalkOutput get the header checked and cut off first.
    RunResult result = RunOnImage(MakeSampleVolume());
    EXPECT_EQ(result.output, kSampleVolumeListing);
    EXPECT_EQ(result.status, 0);
}

// The heading is printed for the attribute itself and the name line only for a name the walk
// accepts, so namespace 2 (DOS) and a non-resident $FILE_NAME both leave a bare "File Name".
TEST(Walk, FileNameAttributesPrintEveryNamespaceButDos)
{
    struct Case {
        uint8_t nameSpace;
        bool resident;
        const char* expected;
    };
    const Case cases[] = {
        {0, true, "File Name\n\tFile Name: n\n"},  {1, true, "File Name\n\tFile Name: n\n"},
        {2, true, "File Name\n"},                  {3, true, "File Name\n\tFile Name: n\n"},
        {1, false, "File Name\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.nameSpace});
        Bytes attribute = MakeFileNameAttribute(u"n", c.nameSpace);
        // Byte 0x08 of an attribute header is the non-resident flag. Only that byte changes, so
        // the name still lies where a resident attribute holds it, and printing it would mean that
        // the flag was ignored.
        if (!c.resident) PutU8(attribute, 0x08, 1);
        SyntheticImage image = MakeImage();
        // Record 5 is the root directory, where the walk starts, so an attribute placed in it is
        // reached without any index entry.
        PutRecord(image, 5, MakeFileRecord({attribute}));
        EXPECT_EQ(WalkOutput(image), c.expected);
    }
}

TEST(Walk, IndexEntriesInTheDosNamespaceAreNeitherPrintedNorFollowed)
{
    struct Case {
        uint8_t nameSpace;
        const char* expected;
    };
    const Case cases[] = {
        {0, "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
        {1, "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
        {2, "Index Root\n"},
        {3, "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.nameSpace});
        SyntheticImage image = MakeImage();
        PutRecord(image, 5,
                  MakeFileRecord({MakeIndexRootAttribute({MakeIndexEntry(16, u"e", c.nameSpace), MakeLastEntry()})}));
        // The entry is called "e" and its record "f", so the output tells which of the two each
        // line came from. For namespace 2 neither may appear: a missing "e" shows that the entry
        // was not printed, a missing "f" that it was not followed.
        PutRecord(image, 16, FileRecordNamed(u"f"));
        EXPECT_EQ(WalkOutput(image), c.expected);
    }
}

// A root's entries are kept as references to their records' names where
// one bears the entry's name; each must still print the index's name, and
// its record's names after it, whichever of them it matched or none.
TEST(Walk, IndexRootEntriesPrintTheirOwnNamesBesideTheirRecords)
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 5,
              MakeFileRecord({MakeIndexRootAttribute({MakeIndexEntry(16, u"a", 1), MakeIndexEntry(17, u"b", 1),
                                                      MakeIndexEntry(18, u"d", 1), MakeIndexEntry(16, u"x", 1),
                                                      MakeLastEntry()})}));
    // Two entries lead to record 16: "a" matches its second name and "x" its first. Both names
    // follow each entry in the order the record holds them, and the record is listed twice, since
    // it is a file; the rule of one visit tested further down concerns directories.
    PutRecord(image, 16, MakeFileRecord({MakeFileNameAttribute(u"x", 1), MakeFileNameAttribute(u"a", 1, 1)}));
    // The entry for this record says "b", so no name in the record matches it, and the index's own
    // spelling has to be printed from the entry.
    PutRecord(image, 17, FileRecordNamed(u"c"));
    PutRecord(image, 18, FileRecordNamed(u"d"));
    EXPECT_EQ(WalkOutput(image),
              "Index Root\n"
              "\tFile Name: a\nFile Name\n\tFile Name: x\nFile Name\n\tFile Name: a\n"
              "\tFile Name: b\nFile Name\n\tFile Name: c\n"
              "\tFile Name: d\nFile Name\n\tFile Name: d\n"
              "\tFile Name: x\nFile Name\n\tFile Name: x\nFile Name\n\tFile Name: a\n");
}

// An entry's flags decide whether the node goes on: 0 and 1 let the walk continue, while other
// values end it at once, even with sound entries behind.
TEST(Walk, EntryFlagsEndTheNodeUnlessZeroOrOne)
{
    struct Case {
        std::vector<Bytes> entries;
        const char* expected;
    };
    // Flag 1 marks an entry with a subnode and flag 2 the last entry, so 3 is both. In the first
    // case "child" (1) is printed and followed, "odd" (4) ends the node without being printed, and
    // "after" is not reached although its own flags are 0.
    const Case cases[] = {
        {{MakeIndexEntry(16, u"child", 1, 1), MakeIndexEntry(16, u"odd", 1, 4), MakeIndexEntry(16, u"after", 1)},
         "Index Root\n\tFile Name: child\nFile Name\n\tFile Name: f\n"},
        {{MakeLastEntry(2), MakeIndexEntry(16, u"after", 1)}, "Index Root\n"},
        {{MakeLastEntry(3), MakeIndexEntry(16, u"after", 1)}, "Index Root\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image = MakeImage();
        PutRecord(image, 5, MakeFileRecord({MakeIndexRootAttribute(c.entries)}));
        PutRecord(image, 16, FileRecordNamed(u"f"));
        EXPECT_EQ(WalkOutput(image), c.expected);
    }
}

// An index is walked when it is unnamed or called $I30, the name of directory indexes. Others,
// such as $O and $SDH, hold entries with different keys, so only their attribute's heading is
// printed.
TEST(Walk, OnlyDirectoryIndexesAreWalked)
{
    struct Case {
        uint32_t type;
        std::u16string name;
        const char* expected;
    };
    const Case cases[] = {
        {0x90, u"", "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
        {0x90, u"$I30", "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
        {0x90, u"$O", "Index Root\n"},
        {0x90, u"$SDH", "Index Root\n"},
        {0xA0, u"$SDH", "Index Allocation\n"},
        {0xA0, u"$I30", "Index Allocation\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image = MakeImage();
        const std::vector<Bytes> entries{MakeIndexEntry(16, u"e", 1), MakeLastEntry()};
        // An index root (0x90) is resident and carries its entries itself; an index allocation
        // (0xA0) only maps cluster 20, where the entries lie in an index block.
        const Bytes index = c.type == 0x90
                                ? MakeIndexRootAttribute(entries, c.name)
                                : MakeNonResidentAttribute(0xA0, RunList({RunElement(1, 20)}), 0, 4096, c.name);
        PutRecord(image, 5, MakeFileRecord({index}));
        // The block is sound in each case, so with an allocation named $SDH its entries stay out
        // of the output because of the attribute's name and not because the block could not be
        // read.
        image.Put(20 * 4096, MakeIndexBlock(entries));
        PutRecord(image, 16, FileRecordNamed(u"f"));
        EXPECT_EQ(WalkOutput(image), c.expected);
    }
}

// An entry whose record holds no $FILE_NAME: its name line, then the
// record's listing, named by the entry's key.
std::string NamelessEntry(const std::string& name)
{
    // The second name line comes from the entry too: without it the record's listing would have no
    // name at all.
    return "\tFile Name: " + name + "\nFile Name\n\tFile Name: " + name + "\n";
}

// Blocks 0 and 1 in a two-cluster run, block 2 in a hole, blocks 3 to 5 in
// a three-cluster run. The bitmap marks 0, 2, 3, 4 and 5 in use.
// Record 16, which every entry names, holds no $FILE_NAME.
SyntheticImage AllocationVolume(uint64_t dataSize, bool block4Damaged)
{
    SyntheticImage image = MakeImage(512 * 1024);
    // A RunElement takes a length and a distance from the previous run's start, not an absolute
    // cluster. The hole does not move that start, so the third run begins at 20 + 10 = 30.
    const Bytes runs = RunList({RunElement(2, 20), RunElement(1, 0), RunElement(3, 10)});
    // The bitmap byte 0x3D is 0011 1101 in binary, lowest bit first for block 0, so only bit 1 is
    // clear among the six blocks. The root itself holds just an end entry with a subnode, and all
    // names come from the allocation.
    PutRecord(image, 5,
              MakeFileRecord({MakeIndexRootAttribute({MakeLastEntry(3)}),
                              MakeNonResidentAttribute(0xA0, runs, 0, dataSize, u"$I30"),
                              MakeResidentAttribute(0xB0, Bytes{0x3D, 0, 0, 0, 0, 0, 0, 0}, u"$I30")}));
    const char16_t* names[] = {u"b0", u"stale", nullptr, u"b3", u"b4", u"b5"};
    const uint64_t clusters[] = {20, 21, 0, 30, 31, 32};
    for (int block = 0; block < 6; ++block) {
        // Block 2 lies in the hole and has no cluster of its own. Its 0 in the table is only a
        // filler: writing a block there would overwrite the boot sector.
        if (names[block] == nullptr) continue;
        image.Put(clusters[block] * 4096, MakeIndexBlock({MakeIndexEntry(16, names[block], 1), MakeLastEntry()}));
    }
    // This has to come after the loop, which would otherwise write a sound block over the damage.
    // Block 4 stays mapped and marked in use, so only its content is wrong.
    if (block4Damaged) image.Put(31 * 4096, Bytes(4096, 0xEE));
    PutRecord(image, 16, MakeFileRecord({}));
    return image;
}

TEST(Walk, IndexAllocationWalksBlocksInUseAndSkipsHoles)
{
    // Block 1 holds a sound entry, "stale", but its bit is clear. Block 2 has its bit set but no
    // clusters; it is passed over without an error and still counts as a block, so that bits 3 to
    // 5 belong to the third run.
    EXPECT_EQ(WalkOutput(AllocationVolume(6 * 4096, false)), "Index Root\nIndex Allocation\n" + NamelessEntry("b0") +
                                                                  NamelessEntry("b3") + NamelessEntry("b4") +
                                                                  NamelessEntry("b5"));
}

TEST(Walk, IndexAllocationStopsAtABlockWithoutSignature)
{
    // Block 5 is sound and in use but is not listed, since the first block without a signature
    // ends the walk of the allocation. The run still ends with status 0, which WalkOutput expects
    // by default.
    EXPECT_EQ(WalkOutput(AllocationVolume(6 * 4096, true)),
              "Index Root\nIndex Allocation\n" + NamelessEntry("b0") + NamelessEntry("b3") + "Analyse Run Error!\n");
}

TEST(Walk, IndexAllocationReadsNoBlockPastTheDataSize)
{
    // Four blocks of data size cover blocks 0 to 3, the hole included. Blocks 4 and 5 are mapped
    // and marked in use, so the size alone keeps them out.
    EXPECT_EQ(WalkOutput(AllocationVolume(4 * 4096, false)),
              "Index Root\nIndex Allocation\n" + NamelessEntry("b0") + NamelessEntry("b3"));
}

TEST(Walk, IndexBlocksFollowTheRunListInOrder)
{
    // Runs of one cluster at 13312 and, 32 clusters before it, at 13280.
    const Bytes runs{0x21, 0x01, 0x00, 0x34, 0x11, 0x01, 0xE0, 0x00};
    // The first block lies at 13312 * 4096 = 54525952 and the second lower, at 13280 * 4096 =
    // 54394880, so reading in disk order would print them the wrong way round. The offset byte
    // 0xE0 is signed (-32); taken as +224 it would miss the second block. Leaving that block
    // unwritten shows that the first is still listed before the error.
    for (bool secondSigned : {true, false}) {
        SyntheticImage image = MakeImage(54525952 + 4096);
        PutRecord(image, 5, MakeFileRecord({MakeNonResidentAttribute(0xA0, runs, 0, 2 * 4096, u"$I30")}));
        image.Put(54525952, MakeIndexBlock({MakeIndexEntry(16, u"first", 1), MakeLastEntry()}));
        if (secondSigned) image.Put(54394880, MakeIndexBlock({MakeIndexEntry(16, u"second", 1), MakeLastEntry()}));
        PutRecord(image, 16, MakeFileRecord({}));
        EXPECT_EQ(WalkOutput(image), "Index Allocation\n" + NamelessEntry("first") +
                                         (secondSigned ? NamelessEntry("second") : "Analyse Run Error!\n"));
    }
}

// A bad signature costs only that record: the entry's name has already been printed, the message
// takes the place of the record's listing, and the run ends with status 0. A root that is no file
// record fails the whole run instead.
TEST(Walk, OnlyRecordsSignedFileAreWalked)
{
    struct Case {
        const char* signature;
        const char* expected;
    };
    const Case cases[] = {
        {"FILE", "Index Root\n\tFile Name: e\nFile Name\n\tFile Name: f\n"},
        {"file", "Index Root\n\tFile Name: e\ninvalid file record!\n"},
        {"FILF", "Index Root\n\tFile Name: e\ninvalid file record!\n"},
        {"\0\0\0\0", "Index Root\n\tFile Name: e\ninvalid file record!\n"},
    };
    for (const Case& c : cases) {
        SyntheticImage image = MakeImage();
        PutRecord(image, 5, MakeFileRecord({MakeIndexRootAttribute({MakeIndexEntry(16, u"e", 1), MakeLastEntry()})}));
        Bytes record = FileRecordNamed(u"f");
        // Exactly four bytes are copied because one case consists of NUL bytes, which string
        // functions would take for an empty string. The rest of the record stays sound, so the
        // signature alone decides.
        std::copy(c.signature, c.signature + 4, record.begin());
        PutRecord(image, 16, record);
        EXPECT_EQ(WalkOutput(image), c.expected) << c.signature;
    }
}

// There is no $BITMAP attribute here, and a missing bitmap must not be taken for one with all bits
// clear, which would hide both blocks.
TEST(Walk, WithoutBitmapEveryBlockCountsAsInUse)
{
    SyntheticImage image = MakeImage(512 * 1024);
    PutRecord(image, 5,
              MakeFileRecord({MakeNonResidentAttribute(0xA0, RunList({RunElement(2, 20)}), 0, 2 * 4096, u"$I30")}));
    image.Put(20 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"one", 1), MakeLastEntry()}));
    image.Put(21 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"two", 1), MakeLastEntry()}));
    PutRecord(image, 16, MakeFileRecord({}));
    EXPECT_EQ(WalkOutput(image), "Index Allocation\n" + NamelessEntry("one") + NamelessEntry("two"));
}

TEST(Walk, NonResidentBitmapIsReadThroughItsRuns)
{
    SyntheticImage image = MakeImage(512 * 1024);
    PutRecord(image, 5,
              MakeFileRecord({MakeNonResidentAttribute(0xA0, RunList({RunElement(2, 20)}), 0, 2 * 4096, u"$I30"),
                              MakeNonResidentAttribute(0xB0, RunList({RunElement(1, 25)}), 0, 8, u"$I30")}));
    image.Put(20 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"one", 1), MakeLastEntry()}));
    image.Put(21 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"two", 1), MakeLastEntry()}));
    // 0x02 sets only bit 1, so block 0 is skipped although it is sound. If the bitmap's runs were
    // not followed, "one" would show up or "two" would be missing.
    image.Put(25 * 4096, Bytes{0x02});
    PutRecord(image, 16, MakeFileRecord({}));
    EXPECT_EQ(WalkOutput(image), "Index Allocation\n" + NamelessEntry("two"));
}

// A $FILE_NAME whose name covers bytes 510 and 511, the end of the first stretch.
Bytes RecordWithNameAcrossStretchEnd()
{
    // The filler takes 352 bytes with its 0x18-byte header. That puts the name at 56 + 352 + 24 +
    // 66 = 498: the record's header, the filler, the next attribute's header and the fixed part of
    // $FILE_NAME. The seventh letter, "g", then fills bytes 510 and 511.
    const Bytes filler = MakeResidentAttribute(0x10, Bytes(352 - 0x18));
    Bytes record = MakeFileRecord({filler, MakeFileNameAttribute(u"abcdefghij", 1)});
    return record;
}

// On disk the last two bytes of each 512-byte stretch hold the update sequence number, and the
// real bytes are kept in the record's header. The name comes out whole only if they are put back
// before the attributes are read.
TEST(Walk, UpdateSequenceRestoresNamesAcrossStretchEnds)
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, RecordWithNameAcrossStretchEnd());
    EXPECT_EQ(WalkOutput(image), "File Name\n\tFile Name: abcdefghij\n");
}

TEST(Walk, TornUpdateSequenceLeavesTheRecordAsRead)
{
    SyntheticImage image = MakeImage();
    Bytes record = RecordWithNameAcrossStretchEnd();
    // Bytes 1022 and 1023 end the second stretch and no longer match the sequence number. The
    // first stretch does match, yet it is not restored either, so the "g" at byte 510 is still the
    // number 1, which the listing prints as the escape \x01.
    PutU16(record, 1022, 0x7777);  // the second stretch was not written
    PutRecord(image, 5, record);
    EXPECT_EQ(WalkOutput(image), std::string("File Name\n\tFile Name: abcdef\\x01hij\n"));
}

// 512-byte clusters. The $MFT lies in four runs; record 5 spans the second
// and third. The root's one index block spans two runs of its allocation.
SyntheticImage FragmentedVolume()
{
    SyntheticImage image = MakeImage(512 * 1024);
    // With one sector per cluster, a record of 1024 bytes (-10 stands for 2 to the power 10) takes
    // two clusters and an index block of 4096 bytes takes eight, so both can be split between
    // runs.
    image.Put(0, MakeBootSector({512, 1, 32, -10}));
    const uint64_t mftOffset = 32 * 512;
    // Adding up the distances puts the runs at clusters 32, 100, 200 and 300. Record 5 takes
    // clusters 10 and 11 of the $MFT: the first is the whole second run (cluster 100), the next
    // the whole third (cluster 200). The 32 clusters mapped hold records 0 to 15.
    const Bytes mftRuns = RunList({RunElement(10, 32), RunElement(1, 68), RunElement(1, 100), RunElement(20, 100)});
    Bytes record0 = MakeFileRecord({MakeFileNameAttribute(u"$MFT", 3, 1),
                                    MakeNonResidentAttribute(0x80, mftRuns, 0, 32 * 1024, u"", 2)});
    PutRecord(image, 0, record0, mftOffset);

    const Bytes indexRuns = RunList({RunElement(4, 600), RunElement(4, 100)});
    Bytes root = DirectoryRecord(u".", {MakeIndexEntry(6, u"six", 1), MakeLastEntry(3)},
                                 {MakeNonResidentAttribute(0xA0, indexRuns, 0, 4096, u"$I30")});
    image.Put(100 * 512, Bytes(root.begin(), root.begin() + 512));
    image.Put(200 * 512, Bytes(root.begin() + 512, root.end()));
    PutRecord(image, 5, FileRecordNamed(u"decoy"), mftOffset);  // where a contiguous $MFT would hold it

    Bytes block = MakeIndexBlock({MakeIndexEntry(40, u"forty", 1), MakeLastEntry()});
    // The block's eight clusters are split evenly, four at 600 and four at 600 + 100 = 700. Its
    // "forty" entry lies in the first half, but the block is complete only with both.
    image.Put(600 * 512, Bytes(block.begin(), block.begin() + 2048));
    image.Put(700 * 512, Bytes(block.begin() + 2048, block.end()));

    image.Put(300 * 512, FileRecordNamed(u"six"));                  // record 6 starts the fourth run
    // The runs end at record 15, so record 40 is looked for where a contiguous $MFT would hold it,
    // at 16384 + 40 * 1024. The expected "fallback" line depends on that.
    PutRecord(image, 40, FileRecordNamed(u"fallback"), mftOffset);  // past the runs
    return image;
}

TEST(Walk, RecordsAndIndexBlocksAreAssembledAcrossRuns)
{
    RunResult result = RunOnImage(FragmentedVolume());
    EXPECT_EQ(result.output,
              "rawtree: NTFS directory tree from raw sectors\nNTFS    \n"
              "The First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0x00004000\n"
              "File Name\n\tFile Name: .\nIndex Root\n\tFile Name: six\nFile Name\n\tFile Name: six\n"
              "Index Allocation\n\tFile Name: forty\nFile Name\n\tFile Name: fallback\n"
              // $MFT's name names the root by a sequence number it no longer has.
              "Orphan Entries\n\tFile Name: $MFT\nFile Name\n\tFile Name: $MFT\n");
    EXPECT_EQ(result.status, 0);
}

// The root's attributes are named by an $ATTRIBUTE_LIST; its allocation is
// split into two extents held in records 7 and 8.
TEST(Walk, AttributeListBringsInAttributesFromExtensionRecords)
{
    SyntheticImage image = MakeImage(512 * 1024);
    // Each list entry gives a type, the first cluster of the extent within the attribute, the
    // record that holds it and the attribute's id. Ids and names have to agree with those given to
    // the attributes below.
    const Bytes list =
        Concat({MakeAttributeListEntry(0x30, 0, 5, 1), MakeAttributeListEntry(0x30, 0, 9, 7),
                MakeAttributeListEntry(0x90, 0, 5, 2, u"$I30"), MakeAttributeListEntry(0xA0, 0, 7, 3, u"$I30"),
                MakeAttributeListEntry(0xA0, 1, 8, 4, u"$I30"), MakeAttributeListEntry(0xB0, 0, 5, 5, u"$I30")});
    PutRecord(image, 5,
              MakeFileRecord({MakeResidentAttribute(0x20, list), MakeFileNameAttribute(u".", 3, 1),
                              MakeIndexRootAttribute({MakeIndexEntry(16, u"in root", 1), MakeLastEntry(3)}, u"$I30", 2),
                              MakeResidentAttribute(0xB0, Bytes{0x03, 0, 0, 0, 0, 0, 0, 0}, u"$I30", 5)}));
    PutRecord(image, 7,
              MakeFileRecord({MakeNonResidentAttribute(0xA0, RunList({RunElement(1, 20)}), 0, 2 * 4096, u"$I30", 3)}));
    // This extent starts at cluster 1 of the allocation and gives a data size of 0, because sizes
    // are kept in the first extent. The two blocks stated in record 7 have to cover this one as
    // well.
    PutRecord(image, 8,
              MakeFileRecord({MakeNonResidentAttribute(0xA0, RunList({RunElement(1, 40)}), 1, 0, u"$I30", 4)}));
    // Record 9 is no file record: the second $FILE_NAME is passed over.
    image.Put(20 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"block 0", 1), MakeLastEntry()}));
    // The second extent's run list starts afresh, so 40 is a plain cluster number and not a
    // distance from 20. The block is number 1 of the index, for which the bitmap's 0x03 has its
    // second bit set.
    image.Put(40 * 4096, MakeIndexBlock({MakeIndexEntry(16, u"block 1", 1), MakeLastEntry()}));
    PutRecord(image, 16, MakeFileRecord({}));
    EXPECT_EQ(WalkOutput(image), "File Name\n\tFile Name: .\nIndex Root\n" + NamelessEntry("in root") +
                                     "Index Allocation\n" + NamelessEntry("block 0") + "Index Allocation\n" +
                                     NamelessEntry("block 1"));
}

// The three list entries agree in type, record and id, so they name one attribute, and its name
// may be printed only once.
TEST(Walk, AnAttributeListedTwiceIsHandledOnce)
{
    SyntheticImage image = MakeImage();
    const Bytes list = Concat({MakeAttributeListEntry(0x30, 0, 5, 1), MakeAttributeListEntry(0x30, 0, 5, 1),
                               MakeAttributeListEntry(0x30, 0, 5, 1)});
    PutRecord(image, 5, MakeFileRecord({MakeResidentAttribute(0x20, list), MakeFileNameAttribute(u"once", 1, 1)}));
    EXPECT_EQ(WalkOutput(image), "File Name\n\tFile Name: once\n");
}

TEST(Walk, MftExtentsInExtensionRecordsMapLaterRecords)
{
    // Record 0 maps records 0-15; its list names a second $DATA extent, held
    // in record 15, which maps records 16-31 at cluster 40.
    SyntheticImage image = MakeImage(512 * 1024);
    const Bytes list = Concat({MakeAttributeListEntry(0x30, 0, 0, 1), MakeAttributeListEntry(0x80, 0, 0, 2),
                               MakeAttributeListEntry(0x80, 4, 15, 3)});
    PutRecord(image, 0,
              MakeFileRecord({MakeResidentAttribute(0x20, list), MakeFileNameAttribute(u"$MFT", 3, 1),
                              MakeNonResidentAttribute(0x80, RunList({RunElement(4, 4)}), 0, 32 * 1024, u"", 2)}));
    // Record 15 is the last one the first extent maps, so it can be read before the second extent
    // is known. An extent held in a record that only it maps could not be found this way.
    PutRecord(image, 15, MakeFileRecord({MakeNonResidentAttribute(0x80, RunList({RunElement(4, 40)}), 4, 0, u"", 3)}));
    PutRecord(image, 5, DirectoryRecord(u".", {MakeIndexEntry(20, u"twenty", 1), MakeLastEntry()}));
    // The decoy lies where record 20 would be if the $MFT ran on from its start; printing it would
    // mean that the second extent was ignored.
    PutRecord(image, 20, FileRecordNamed(u"decoy"));
    // Record 20 is the fifth in the second extent, (20 - 16) * 1024 = 4096 bytes after cluster 40,
    // which is the start of cluster 41.
    image.Put(41 * 4096, FileRecordNamed(u"through the list"));
    EXPECT_EQ(WalkOutput(image), "File Name\n\tFile Name: .\nIndex Root\n\tFile Name: twenty\n"
                                 "File Name\n\tFile Name: through the list\n"
                                 "Orphan Entries\n\tFile Name: $MFT\nFile Name\n\tFile Name: $MFT\n");
}

TEST(Walk, TwoMegabyteClusters)
{
    const uint64_t cluster = 2 << 20;
    SyntheticImage image;
    // A sectors-per-cluster byte of 0xF4 is read as signed, -12, and means 2 to the power 12
    // sectors: 4096 * 512 bytes = 2 MiB. Taken as 244 it would put the $MFT and the index in the
    // wrong places.
    image.Put(0, MakeBootSector({512, 0xF4, 1, -10}));
    PutRecord(image, 5,
              MakeFileRecord({MakeNonResidentAttribute(0xA0, RunList({RunElement(1, 2)}), 0, cluster, u"$I30"),
                              MakeResidentAttribute(0xB0, Bytes{0x05, 0, 0, 0, 0, 0, 0, 0}, u"$I30")}),
              cluster);
    image.Put(2 * cluster, MakeIndexBlock({MakeIndexEntry(16, u"first", 1), MakeLastEntry()}));
    // Several index blocks share one cluster, so they are found by 4096-byte steps within it. The
    // bitmap's 0x05 marks blocks 0 and 2, and this one between them must be stepped over.
    image.Put(2 * cluster + 4096, MakeIndexBlock({MakeIndexEntry(16, u"unused", 1), MakeLastEntry()}));
    image.Put(2 * cluster + 8192, MakeIndexBlock({MakeIndexEntry(16, u"third", 1), MakeLastEntry()}));
    PutRecord(image, 16, MakeFileRecord({}), cluster);
    RunResult result = RunOnImage(image);
    EXPECT_EQ(result.output, "rawtree: NTFS directory tree from raw sectors\nNTFS    \n"
                             "The First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0x00200000\n"
                             "Index Allocation\n" +
                                 NamelessEntry("first") + NamelessEntry("third"));
}

// The image has no root record. The header lines still come first, but with nothing to walk the
// run ends with status 2.
TEST(Walk, RootThatIsNoFileRecordFailsTheRun)
{
    EXPECT_EQ(WalkOutput(MakeImage(), 2), "invalid file record!\n");
}

TEST(Walk, EntriesNamingADirectoryOnThePathAreNotFollowed)
{
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, DirectoryRecord(u".", {MakeIndexEntry(16, u"a", 1), MakeLastEntry()}));
    // "up" leads to the root and "self" to this directory, both on the path being walked, so
    // following either would never end. Their names are still printed. ".config" begins with a dot
    // like the root's name but is an ordinary directory and must be entered.
    PutRecord(image, 16, DirectoryRecord(u"a", {MakeIndexEntry(5, u"up", 1), MakeIndexEntry(16, u"self", 1),
                                                 MakeIndexEntry(17, u".config", 1), MakeLastEntry()}));
    PutRecord(image, 17, DirectoryRecord(u".config", {MakeIndexEntry(18, u"x", 1), MakeLastEntry()}));
    PutRecord(image, 18, FileRecordNamed(u"x"));
    EXPECT_EQ(WalkOutput(image), "File Name\n\tFile Name: .\nIndex Root\n\tFile Name: a\n"
                                 "File Name\n\tFile Name: a\nIndex Root\n\tFile Name: up\n\tFile Name: self\n"
                                 "\tFile Name: .config\nFile Name\n\tFile Name: .config\nIndex Root\n"
                                 "\tFile Name: x\nFile Name\n\tFile Name: x\n");
}

TEST(Walk, ADirectoryNamedTwiceIsWalkedOnce)
{
    // Each level names the next directory twice: walking both would double
    // the work at every level.
    const int levels = 40;
    SyntheticImage image = MakeImage(128 * 1024);
    for (int level = 0; level < levels; ++level) {
        // The root is record 5 and level n after it is record 15 + n. An entry at this level names
        // record 16 + level, which is the next level's.
        uint64_t record = level == 0 ? 5 : 15 + level;
        std::vector<Bytes> entries;
        if (level + 1 < levels) {
            entries = {MakeIndexEntry(16 + level, u"p", 1), MakeIndexEntry(16 + level, u"q", 1)};
        }
        entries.push_back(MakeLastEntry());
        PutRecord(image, record, DirectoryRecord(u"d", entries));
    }
    const std::string output = WalkOutput(image);
    // Each directory prints three lines (heading, name, "Index Root"), and each but the last adds
    // two entry names: 3 * 40 + 2 * 39 = 198. The second name is printed without its directory
    // being listed again.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3 * levels + 2 * (levels - 1));
}

TEST(Walk, DirectoriesPastSixteenMebiRecordsAreWalkedOnceToo)
{
    // The walk keeps record numbers from 2^24 on apart from the others; a
    // directory there must still be entered only once. Its record lies 16 GiB
    // into a sparse image.
    constexpr uint64_t far = (uint64_t{1} << 24) + 3;
    SyntheticImage image = MakeImage();
    PutRecord(image, 5, DirectoryRecord(u".", {MakeIndexEntry(far, u"far", 1), MakeIndexEntry(far, u"again", 1),
                                               MakeLastEntry()}));
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    WriteFile(path, image.bytes);
    const Bytes record = DirectoryRecord(u"far", {MakeIndexEntry(far, u"self", 1), MakeLastEntry()});
    // Only this one record is written, 16 GiB in, so that the gap need not be held in memory. The
    // file is opened without O_TRUNC, which would discard the image just written.
    const int descriptor = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, record.data(), record.size(), static_cast<off_t>(kMftOffset + far * 1024)),
              static_cast<ssize_t>(record.size()));
    ::close(descriptor);
    const RunResult run = RunOnImageFile(path);
    EXPECT_EQ(run.status, 0);
    // "self" is met while the directory is still on the path, "again" after it has been left.
    // Neither is followed, so the record is remembered beyond the time it is being walked.
    EXPECT_EQ(run.output, std::string(kImageHeader) +
                          "File Name\n\tFile Name: .\nIndex Root\n\tFile Name: far\n"
                          "File Name\n\tFile Name: far\nIndex Root\n\tFile Name: self\n\tFile Name: again\n");
}

TEST(Walk, DeepTreesDoNotExhaustTheStack)
{
    // A walk that called itself once per level could run out of stack at this depth.
    const int levels = 12000;
    SyntheticImage image = MakeImage(kMftOffset + (levels + 20) * 1024);
    for (int level = 0; level < levels; ++level) {
        uint64_t record = level == 0 ? 5 : 15 + level;
        std::vector<Bytes> entries;
        if (level + 1 < levels) entries.push_back(MakeIndexEntry(16 + level, u"d", 1));
        entries.push_back(MakeLastEntry());
        PutRecord(image, record, MakeFileRecord({MakeIndexRootAttribute(entries)}));
    }
    // The 12000 levels print one "Index Root" each and 11999 entry names, 23999 lines, and the
    // nameless records below the root add 2 * 11999 = 23998, which makes 47997.
    const std::string output = WalkOutput(image);
    // Each level's record holds no $FILE_NAME: its entry names it in two lines more.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2 * levels - 1 + 2 * (levels - 1));
}

TEST(Walk, MftLineShowsBothHalvesOfTheOffset)
{
    SyntheticImage image;
    // Cluster 0x100000 of 4096 bytes starts at 0x100000000, so the high half is 1 and the low half
    // 0. Only the boot sector exists, and the missing root then fails the run.
    image.Put(0, MakeBootSector({512, 8, 0x100000, -10}));
    RunResult result = RunOnImage(image);
    EXPECT_EQ(result.output, "rawtree: NTFS directory tree from raw sectors\nNTFS    \n"
                             "The First MFT HIGH is 0x00000001\nThe First MFT LOW  is 0x00000000\n"
                             "invalid file record!\n");
    EXPECT_EQ(result.status, 2);
}

TEST(Walk, RecordFarPastTheMftStartIsReadAt64BitOffsets)
{
    // $MFT at 0xFFFFF000: the root record lies past 4 GiB, at 0x100000400.
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    const Bytes boot = MakeBootSector({512, 8, 0xFFFFF, -10});
    const Bytes root = FileRecordNamed(u"beyond 4 GiB");
    ASSERT_EQ(::pwrite(descriptor, boot.data(), boot.size(), 0), static_cast<ssize_t>(boot.size()));
    // Record 5 lies 5 * 1024 = 0x1400 bytes after 0xFFFFF000. Cut to 32 bits, the offset would
    // become 0x400 and the name would not be found.
    ASSERT_EQ(::pwrite(descriptor, root.data(), root.size(), 0x100000400), static_cast<ssize_t>(root.size()));
    ::close(descriptor);
    EXPECT_EQ(RunOnImageFile(path).output, "rawtree: NTFS directory tree from raw sectors\nNTFS    \n"
                      "The First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0xFFFFF000\n"
                      "File Name\n\tFile Name: beyond 4 GiB\n");
}

// The orphans' search visits the records a tree did not print a word of
// marks at a time: exactly those Contains says are missing, in order, at
// every end, in part words, and past the bits, where a damaged index names
// records beyond 16 Mi.
TEST(RecordSet, VisitsEachRecordMissingInOrderWhateverTheEnd)
{
    constexpr uint64_t kPastBits = uint64_t{1} << 24;
    RecordSet set;
    for (uint64_t record : {uint64_t{0}, uint64_t{5}, uint64_t{63}, uint64_t{64}, uint64_t{130}, kPastBits + 3})
        set.Insert(record);
    // Four words of 64 marks stand for records 0 to 255, so the end 256 falls exactly on the last
    // word's edge and 300 lies past the words given.
    std::vector<uint64_t> full(4, 0);
    full[1] = ~uint64_t{0};  // records 64 to 127 all in, as most words are once a tree is listed
    RecordSet words;
    words.Assign(full);
    for (const RecordSet* tested : {&set, &words}) {
        for (uint64_t end : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}, uint64_t{65}, uint64_t{200},
                             uint64_t{256}, uint64_t{300}, kPastBits + 10}) {
            SCOPED_TRACE("end " + std::to_string(end));
            // UINT64_MAX stands for "none visited yet", since record 0 is a valid first visit; no
            // end tested comes near it.
            uint64_t visited = 0, sum = 0, previous = UINT64_MAX;
            bool inOrder = true, allMissing = true;
            tested->ForEachMissing(end, [&](uint64_t record) {
                inOrder &= previous == UINT64_MAX || record > previous;
                allMissing &= record < end && !tested->Contains(record);
                previous = record;
                ++visited;
                sum += record;
            });
            // The expected values come from asking Contains about one record at a time. Up to 200,
            // for instance, the first set misses 200 - 5 = 195 records and the second 200 - 64 =
            // 136. Ascending visits to missing records only, in the right number, leave no room
            // for a skipped or repeated one.
            uint64_t expected = 0, expectedSum = 0;
            for (uint64_t record = 0; record < end; ++record) {
                if (tested->Contains(record)) continue;
                ++expected;
                expectedSum += record;
            }
            EXPECT_TRUE(inOrder);
            EXPECT_TRUE(allMissing);
            EXPECT_EQ(visited, expected);
            EXPECT_EQ(sum, expectedSum);
        }
    }
}

}  // namespace
