// Pure decoders: run elements, run lists, update sequences, the boot sector
// and the name conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "boot/boot_sector.h"
#include "media/platform/platform.h"
#include "media/platform/visible_text.h"
#include "name_notation.h"
#include "synthetic_volume.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_name.h"
#include "ntfs/update_sequence.h"

namespace {

// These tests feed small hand-built byte buffers and names to the decoders and compare the results
// with values worked out by hand. Most follow one path: a helper builds an attribute, a protected
// block, a boot sector or a $FILE_NAME value, Span lends it to the decoder as a pointer and a
// size, and the result is checked field by field. Since Span copies nothing, the buffer has to
// outlive the call. The tests share no state and can run in any order; the folder test at the end
// is the one that touches the disk.
ByteSpan Span(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// One encoded run element and what it decodes to. The size includes the header byte; length or
// delta is 0 where the header gives that field no bytes.
struct RunElementCase {
    Bytes bytes;
    uint32_t size;
    uint64_t length;
    int64_t delta;
};

TEST(RunElement, DecodesSizeLengthAndSignedDelta)
{
    // The header's low nibble counts length bytes and its high nibble counts offset bytes, both
    // little-endian. So 21 FF 80 00 is 1 + 1 + 2 = 4 bytes, with length 0xFF = 255 and delta
    // 0x0080 = 128, while 11 FF 80 has a one-byte delta that sign-extends to -128. The length is
    // unsigned even with its top bit set. Fields wider than eight bytes still count in the size,
    // but the value comes from their low eight bytes, so the ninth byte 0x8F does not make the
    // delta negative.
    const RunElementCase cases[] = {
        {{0x00}, 1, 0, 0},
        {{0x10, 0xFF}, 2, 0, -1},
        {{0x01, 0xFF}, 2, 255, 0},
        {{0x11, 0xFF, 0x80}, 3, 255, -128},
        {{0x21, 0xFF, 0x80, 0x00}, 4, 255, 128},
        {{0x31, 0x01, 0x00, 0x00, 0xFF}, 5, 1, -65536},
        {{0x41, 0x01, 0x00, 0x00, 0x00, 0x80}, 6, 1, INT64_C(-2147483648)},
        {{0x21, 0x04, 0x00, 0x34}, 4, 4, 13312},
        {{0x11, 0x02, 0xE0}, 3, 2, -32},
        {{0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 16, 0,
         INT64_C(-8613303245920329199)},
        {{0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x8F}, 10, 0, INT64_C(0x0807060504030201)},
        {{0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8}, 9, UINT64_C(0xF807060504030201), 0},
        {{0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF}, 10, UINT64_C(0x0807060504030201), 0},
    };
    for (const RunElementCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(RunElementSize(Span(c.bytes)), c.size);
        EXPECT_EQ(DecodeRunLength(Span(c.bytes)), c.length);
        EXPECT_EQ(DecodeRunOffset(Span(c.bytes)), c.delta);
    }
}

// A non-resident attribute header whose run list starts at 0x40.
Bytes AttributeWithRuns(const Bytes& runList, uint64_t lowestVcn = 0)
{
    return MakeNonResidentAttribute(0xA0, runList, lowestVcn, 0);
}

// Each delta is relative to the previous run's first cluster, not to its end. The first element
// gives 4 clusters at 0x3400 = 13312; the second gives 2 clusters at 13312 - 32 = 13280, and its
// VCN is 4 because the first run covers VCNs 0 to 3.
TEST(RunList, AccumulatesDeltasIntoAbsoluteClusters)
{
    const Bytes attribute = AttributeWithRuns({0x21, 0x04, 0x00, 0x34, 0x11, 0x02, 0xE0, 0x00});
    const std::vector<ClusterRun> runs = DecodeRunList(Span(attribute));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].firstVcn, 0u);
    EXPECT_EQ(runs[0].clusterCount, 4u);
    EXPECT_EQ(runs[0].firstLcn, 13312);
    // The signed cluster is widened before the multiplication, so the byte offset is computed in
    // 64 bits: 13312 * 4096 = 54525952.
    EXPECT_EQ(static_cast<uint64_t>(runs[0].firstLcn) * 4096, 54525952u);
    EXPECT_EQ(runs[1].firstVcn, 4u);
    EXPECT_EQ(runs[1].firstLcn, 13280);
    EXPECT_EQ(static_cast<uint64_t>(runs[1].firstLcn) * 4096, 54394880u);
}

// A hole advances the VCN but leaves the running cluster alone. From lowest VCN 7 the runs start
// at 7, 7 + 2 = 9 and 9 + 3 = 12, and the last delta counts from 100, not from the hole, giving
// 90.
TEST(RunList, HoleKeepsTheRunningClusterAndStartsAtTheLowestVcn)
{
    const Bytes attribute = AttributeWithRuns(RunList({RunElement(2, 100), RunElement(3, 0), RunElement(1, -10)}), 7);
    const std::vector<ClusterRun> runs = DecodeRunList(Span(attribute));
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].firstVcn, 7u);
    EXPECT_FALSE(runs[0].isHole);
    EXPECT_TRUE(runs[1].isHole);
    EXPECT_EQ(runs[1].firstVcn, 9u);
    EXPECT_EQ(runs[2].firstVcn, 12u);
    EXPECT_EQ(runs[2].firstLcn, 90);
}

TEST(RunList, StopsAtARunThatMapsClustersAgain)
{
    // The count includes holes, so the last case keeps 3: one mapped run and two holes. A run that
    // overlaps an earlier one is dropped whole, while the runs before it stay. The overlap may lie
    // at either end of the new run, or the new run may enclose the old one.
    struct Case {
        std::vector<Bytes> elements;
        size_t runsKept;
    };
    const Case cases[] = {
        {{RunElement(4, 100), RunElement(2, 4), RunElement(1, -10)}, 3},  // 100-103, 104-105, 94
        {{RunElement(4, 100), RunElement(2, 3)}, 1},                      // 103 again
        {{RunElement(4, 100), RunElement(2, -1)}, 1},                     // 99-100
        {{RunElement(4, 100), RunElement(8, -2)}, 1},                     // 98-105 covers it all
        {{RunElement(4, 100), RunElement(1, 0), RunElement(1, 0)}, 3},    // holes map nothing
    };
    for (const Case& c : cases) {
        const Bytes attribute = AttributeWithRuns(RunList(c.elements));
        EXPECT_EQ(DecodeRunList(Span(attribute)).size(), c.runsKept);
    }
}

TEST(RunList, StopsAtAnElementThatLeavesTheAttribute)
{
    Bytes attribute = AttributeWithRuns(RunList({RunElement(1, 50)}));
    attribute.resize(0x40 + 3);  // the first element's three bytes, no end byte
    attribute.push_back(0x44);    // an element that claims eight more bytes
    // The attribute's stored length has to follow the cut to 0x40 + 3 + 1 = 68 bytes. The last
    // element then crosses the attribute's own end, which is the bound under test.
    PutU32(attribute, 0x04, static_cast<uint32_t>(attribute.size()));
    const std::vector<ClusterRun> runs = DecodeRunList(Span(attribute));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].firstLcn, 50);
}

Bytes ProtectedBlock(size_t size)
{
    // Each byte follows from its index, so a test can recompute what a stretch's end held before
    // Protect replaced it. Byte 510 starts as 510 * 7 modulo 256 = 0xF2, which differs from both
    // bytes of 0xBEEF, so an unrestored end shows up.
    Bytes block(size);
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7);
    Protect(block, 0x28, 0xBEEF);
    return block;
}

TEST(UpdateSequence, RestoresEachStretchWhenTheArrayIsSound)
{
    for (size_t size : {size_t{1024}, size_t{4096}}) {
        Bytes block = ProtectedBlock(size);
        ASSERT_TRUE(ApplyUpdateSequence(block));
        // The last two bytes of each 512-byte stretch are checked: two stretches in 1024 bytes,
        // eight in 4096.
        for (size_t end = 510; end < size; end += 512) {
            EXPECT_EQ(block[end], static_cast<uint8_t>(end * 7));
            EXPECT_EQ(block[end + 1], static_cast<uint8_t>((end + 1) * 7));
        }
    }
}

TEST(UpdateSequence, LeavesUnsoundOrTornStructuresAsRead)
{
    // One 16-bit value written over an otherwise sound 1024-byte block. Offset 0x04 holds the
    // array's offset and 0x06 its count, which must be 1024 / 512 + 1 = 3. With three entries, an
    // array at 0x1FC would end at 508 + 6 = 514, past byte 510.
    struct Damage {
        const char* what;
        size_t offset;
        uint16_t value;
    };
    const Damage cases[] = {
        {"torn second stretch", 1022, 0x1234},
        {"count not size / 512 + 1", 0x06, 2},
        {"odd array offset", 0x04, 0x29},
        {"array before 0x28", 0x04, 0x26},
        {"array past byte 510", 0x04, 0x1FC},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        Bytes block = ProtectedBlock(1024);
        PutU16(block, damage.offset, damage.value);
        // Taken after the damage, so the comparison shows that a refusal changes nothing. In the
        // torn case the first stretch is sound; restoring it before checking the second would
        // already alter bytes 510 and 511.
        const Bytes before = block;
        EXPECT_FALSE(ApplyUpdateSequence(block));
        EXPECT_EQ(block, before);
    }
}

// A value v above 0x80 stands for 2^(256 - v) sectors: 0xF4 is 244, giving 2^12 = 4096. 0x80
// itself is still a plain count of 128.
TEST(BootSector, SectorsPerClusterAbove0x80IsAPowerOfTwo)
{
    EXPECT_EQ(SectorsPerClusterCount(8), 8u);
    EXPECT_EQ(SectorsPerClusterCount(0x80), 128u);
    EXPECT_EQ(SectorsPerClusterCount(0xF4), 4096u);
    EXPECT_EQ(SectorsPerClusterCount(0xFF), 2u);
    EXPECT_EQ(SectorsPerClusterCount(0x81), 0u);  // 2^127, modulo 2^64
}

TEST(BootSector, MftOffsetIsClusterTimesClusterSizeIn64Bits)
{
    struct Case {
        uint64_t mftCluster;
        uint16_t bytesPerSector;
        uint8_t sectorsPerCluster;
        uint64_t offset;
    };
    // Cluster 0x100000 with 4096-byte clusters starts at exactly 2^32, the first offset that 32
    // bits cannot hold; 0xFFFFF is the last cluster below it. With 0xF4 a cluster is 512 * 4096
    // bytes = 2 MiB, so cluster 2 starts at 0x400000.
    const Case cases[] = {
        {0xC0000, 512, 8, 0xC0000000},
        {0xFFFFF, 512, 8, 0xFFFFF000},
        {0x100000, 512, 8, 0x100000000},
        {2, 512, 0xF4, 0x400000},
        {0xC0000, 4096, 1, 0xC0000000},
    };
    for (const Case& c : cases) {
        Bytes sector = MakeBootSector({c.bytesPerSector, c.sectorsPerCluster, c.mftCluster, -10});
        EXPECT_EQ(static_cast<uint64_t>(MftByteOffset(Span(sector))), c.offset) << c.mftCluster;
    }
}

TEST(BootSector, GeometryComesFromTheSectorWithinRange)
{
    struct Case {
        uint16_t bytesPerSector;
        uint8_t sectorsPerCluster;
        int8_t fileRecordSize;
        uint32_t clusterBytes;
        uint32_t fileRecordBytes;
    };
    // Unusable values fall back to 4096-byte clusters and 1024-byte records, each on its own. A
    // positive record size counts clusters, a negative one is a power of two in bytes: 1 gives
    // 4096 here, and -11 gives 2^11 = 2048. -9 would give 512 and -32 would give 2^32, so both
    // fall back. 128 * 8 = 1024 would be a plausible cluster, yet it falls back because the sector
    // size is judged by itself.
    const Case cases[] = {
        {512, 8, -10, 4096, 1024},     {512, 1, -10, 512, 1024},     {512, 128, -10, 65536, 1024},
        {512, 0xF4, -10, 2u << 20, 1024}, {4096, 1, -12, 4096, 4096},  {512, 8, 1, 4096, 4096},
        {512, 8, -11, 4096, 2048},     {512, 0xF3, -10, 4096, 1024},  // 4 MiB clusters: out of range
        {300, 8, -10, 4096, 1024},     {512, 0, -10, 4096, 1024},     {128, 8, -10, 4096, 1024},
        {512, 8, -32, 4096, 1024},     {512, 8, 127, 4096, 1024},     {512, 8, -9, 4096, 1024},
    };
    for (const Case& c : cases) {
        Bytes sector = MakeBootSector({c.bytesPerSector, c.sectorsPerCluster, 4, c.fileRecordSize});
        VolumeGeometry geometry = ReadVolumeGeometry(Span(sector));
        EXPECT_EQ(geometry.clusterBytes, c.clusterBytes)
            << c.bytesPerSector << " x " << int{c.sectorsPerCluster};
        // The conversion to int makes a failure print the number; an int8_t would be streamed as a
        // character.
        EXPECT_EQ(geometry.fileRecordBytes, c.fileRecordBytes) << int{c.fileRecordSize};
    }
}

TEST(BootSector, OemTextEndsAtTheFirstZeroOrTheSector)
{
    Bytes sector = MakeBootSector({});
    EXPECT_EQ(OemText(Span(sector)), "NTFS    ");
    sector[5] = 0;
    EXPECT_EQ(OemText(Span(sector)), "NT");
    // The text starts at byte 3, so with no zero anywhere it runs to the sector's end: 512 - 3 =
    // 509 bytes.
    Bytes noZeros(512, 'x');
    EXPECT_EQ(OemText(Span(noZeros)).size(), 509u);
    // A damaged sector's bytes cannot break the banner's line.
    sector[5] = '\n';
    sector[6] = '\x1b';
    EXPECT_EQ(OemText(Span(sector)), "NT\\x0a\\x1b    ");
}

std::string Convert(const std::u16string& name, size_t limit = 508)
{
    // The buffer is larger than the default limit, and the result is built from the returned
    // length rather than from a terminator.
    char out[512] = {};
    size_t written = PlatformWideToAnsi(reinterpret_cast<const uint16_t*>(name.data()), name.size(), out, limit);
    return std::string(out, written);
}

TEST(NameConversion, WritesUtf8AndReplacesUnpairedSurrogates)
{
    EXPECT_EQ(Convert(u"a.txt"), "a.txt");
    EXPECT_EQ(Convert(u"\u00DCn\u00EF"), "\xC3\x9Cn\xC3\xAF");
    EXPECT_EQ(Convert(u"\u65E5\u672C"), "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(Convert(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Convert(std::u16string(u"a") + char16_t(0xD83D) + u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Convert(std::u16string(1, char16_t(0xDE00))), "\xEF\xBF\xBD");
    EXPECT_EQ(Convert(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
    EXPECT_EQ(Convert(u""), "");
}

TEST(NameConversion, CutsLongNamesAtACharacterBoundary)
{
    EXPECT_EQ(Convert(std::u16string(255, u'x')).size(), 255u);
    // 255 three-byte characters need 765 bytes: 169 whole ones fit in 508.
    EXPECT_EQ(Convert(std::u16string(255, u'\u65E5')), [] {
        std::string s;
        for (int i = 0; i < 169; ++i) s += "\xE6\x97\xA5";
        return s;
    }());
    // 127 four-byte characters fill 508 bytes exactly; a 128th would not fit.
    std::u16string emoji;
    // Each emoji is a surrogate pair, two units in and four bytes out, so 128 of them would need
    // 512 bytes.
    for (int i = 0; i < 128; ++i) emoji += u"\U0001F600";
    EXPECT_EQ(Convert(emoji).size(), 508u);
}

// What the listing prints for a $FILE_NAME value holding name.
std::string Printed(const std::u16string& name)
{
    // Going through a whole $FILE_NAME value tests the reading of the name, the escaping, the
    // conversion and the length limit together.
    const Bytes value = MakeFileNameValue(name, 1);
    NameBuffer buffer;
    const size_t length = PrintedNameText(Span(value), buffer);
    return std::string(buffer, length);
}

// A list of units can hold a zero, at which a name built from a plain literal would end, and
// surrogates without their other half.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(PrintedName, ControlCharactersAndTheEscapeItselfAreEscaped)
{
    // Control characters take two hex digits and bidirectional controls four. The backslash is
    // doubled so that a name that really contains \x0a prints as \\x0a and stays distinct from a
    // line feed.
    const struct {
        std::u16string name;
        std::string printed;
    } cases[] = {
        {u"plain name.txt", "plain name.txt"},
        {u"\u00DCn\u00EF \u65E5", "\xC3\x9Cn\xC3\xAF \xE6\x97\xA5"},
        {u"innocent\n\tFile Name: injected.exe", "innocent\\x0a\\x09File Name: injected.exe"},
        {u"cr\rhidden", "cr\\x0dhidden"},
        {u"esc\x1b[31mred", "esc\\x1b[31mred"},
        {u"del\x7f", "del\\x7f"},
        {Units({u'c', 0x80, 0x85, 0x9B, 0x9F}), "c\\x80\\x85\\x9b\\x9f"},
        {Units({u'a', 0x00, u'b'}), "a\\x00b"},
        {Units({0x1F, 0x20}), "\\x1f "},
        {u"photo\u202Egpj.exe", "photo\\u202egpj.exe"},
        {Units({0x202A, 0x202B, 0x202C, 0x202D, 0x2066, 0x2067, 0x2068, 0x2069}),
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        {u"back\\slash", "back\\\\slash"},
        {u"\\x0a", "\\\\x0a"},
        // Their neighbours print as they are.
        {Units({0xA0, 0x2029, 0x202F, 0x2065, 0x206A, 0x7E}),
         "\xC2\xA0\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA~"},
        // An escape between the halves of a pair leaves each alone.
        {Units({0xD83D, 0x0A, 0xDE00}), "\xEF\xBF\xBD\\x0a\xEF\xBF\xBD"},
        {Units({0x0A, 0xD83D, 0xDE00}), "\\x0a\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Printed(c.name), c.printed);
}

TEST(PrintedName, CutsAtAWholeEscapeOrCharacterWithinTheLimit)
{
    // Output stops at the first piece that does not fit, even if a later one would. In the fourth
    // case 168 * 3 = 504 bytes are used and the override needs six, so the one-byte x after it is
    // not printed either. In the last case 501 + 6 = 507, and three more bytes would pass 508.
    const struct {
        const char* what;
        std::u16string name;
        size_t length;
        std::string ending;
    } cases[] = {
        {"127 line feeds of four bytes fill 508", std::u16string(255, u'\n'), 508, "\\x0a"},
        {"84 overrides of six bytes; an 85th would pass 508", std::u16string(255, u'\u202E'), 504, "\\u202e"},
        {"an escape then 168 three-byte characters", u"\n" + std::u16string(254, u'\u65E5'), 508, "\xE6\x97\xA5"},
        {"168 characters leave no room for a whole escape", std::u16string(168, u'\u65E5') + u"\u202Ex", 504,
         "\xE6\x97\xA5"},
        {"a run cut at a character after an escape", std::u16string(167, u'\u65E5') + u"\u202E\u65E5\u65E5", 507,
         "\\u202e"},
    };
    for (const auto& c : cases) {
        const std::string printed = Printed(c.name);
        EXPECT_EQ(printed.size(), c.length) << c.what;
        // The size is tested first because the unsigned subtraction would wrap for a shorter
        // result.
        EXPECT_TRUE(printed.size() >= c.ending.size() &&
                    printed.compare(printed.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
            << c.what;
    }
}

TEST(PrintedName, RandomNamesReadBackAndHoldNoControlByte)
{
    // Units near every edge of the escaped ranges, and ordinary ones.
    const char16_t pool[] = {0x00, 0x09, 0x0A, 0x0D, 0x1B, 0x1F, 0x20, u'a', u'\\', u'x', u'5', 0x7E, 0x7F, 0x80,
                             0x9B, 0x9F, 0xA0, 0xE9, 0x2029, 0x202A, 0x202E, 0x202F, 0x2065, 0x2066, 0x2069,
                             0x206A, 0x65E5};
    // The fixed seed makes every run try the same names. A name has at most 80 units of at most
    // six printed bytes each, 480 in all, so the 508-byte limit never cuts one and each can be
    // read back whole.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::u16string name(1 + random() % 80, u'a');
        for (char16_t& unit : name) unit = pool[random() % std::size(pool)];
        const std::string printed = Printed(name);
        for (size_t i = 0; i < printed.size(); ++i) {
            // Reads past the end yield 0, so looking one or two bytes ahead is in range at the
            // last positions.
            const auto byte = [&](size_t at) {
                return at < printed.size() ? static_cast<unsigned char>(printed[at]) : 0;
            };
            ASSERT_FALSE(IsControlByte(byte(i))) << i;
            // In UTF-8, C2 80 to C2 9F are the characters U+0080 to U+009F.
            ASSERT_FALSE(byte(i) == 0xC2 && byte(i + 1) <= 0x9F) << "a C1 control at " << i;
            // E2 80 AA to AE encode U+202A to U+202E, and E2 81 A6 to A9 encode U+2066 to U+2069.
            ASSERT_FALSE(byte(i) == 0xE2 && ((byte(i + 1) == 0x80 && byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE) ||
                                             (byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9)))
                << "a bidirectional control at " << i;
        }
        std::string utf8(1024, '\0');
        utf8.resize(PlatformWideToAnsi(reinterpret_cast<const uint16_t*>(name.data()), name.size(), utf8.data(), 1024));
        // The pool has no surrogates, so the conversion loses nothing, and equality here shows
        // that the escapes can be undone without ambiguity.
        ASSERT_EQ(ReadNotationBack(printed), utf8);
    }
}

TEST(VisibleText, EscapesWhatWouldBreakTheLineInUtf8)
{
    // The input is already UTF-8, so C2 85 is escaped as one character, \x85. The malformed pair
    // C0 8A is not decoded into a line feed: C0 stays and 8A is escaped as a lone byte. The last
    // case passes its length explicitly to keep the zero byte.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"/images/case 12/disk.E01", "/images/case 12/disk.E01"},
        {"/tmp/a\nrawtree: forged", "/tmp/a\\x0arawtree: forged"},
        {"\t\r\x1b\x7f", "\\x09\\x0d\\x1b\\x7f"},
        {"c1 \xC2\x85 \xC2\x9B", "c1 \\x85 \\x9b"},
        {"bidi \xE2\x80\xAE \xE2\x81\xA6", "bidi \\u202e \\u2066"},
        {"C:\\x", "C:\\\\x"},
        {"\xC3\xA9\xE6\x97\xA5\xC2\xA0", "\xC3\xA9\xE6\x97\xA5\xC2\xA0"},
        // Bytes that are no UTF-8: a lone C1 byte is escaped, any other kept.
        {"\x9B[2J \xE9 \xE2\x80", "\\x9b[2J \xE9 \xE2\\x80"},
        {"\xC0\x8A", "\xC0\\x8a"},
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const auto& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown) << c.text;
}

// Standard error's byte counts and offsets, at the edges of a group and at the
// largest offset a field can hold.
TEST(GroupedNumber, GroupsByThousands)
{
    // Groups after the first keep their leading zeros: 1048576 splits into 1, 048 and 576.
    const struct {
        uint64_t number;
        const char* shown;
    } cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1048576, "1,048,576"}, {100000000, "100,000,000"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) EXPECT_EQ(GroupedNumber(c.number), c.shown) << c.number;
}

// What tells whether an EWF set has segments past a missing one: every name,
// odd bytes and all, and never "." or "..".
TEST(PlatformFolderNames, ListsEveryNameButTheFolderLinks)
{
    TempDir folder;
    const std::vector<std::string> written = {
        ".E01", "a b.E02", "image.E01", "image.e03", "\xc3\xa9t\xc3\xa9.Ex", "\x01"};
    for (const std::string& name : written) WriteFile(folder.path + "/" + name, {});
    // An entry already in the list has to survive, which shows that the names are appended and the
    // list is not replaced.
    std::vector<std::string> names = {"kept"};
    ASSERT_TRUE(PlatformFolderNames(folder.path, names));
    std::vector<std::string> expected = written;
    expected.push_back("kept");
    // Both lists are sorted because a folder's names come in no promised order.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    // A folder that does not exist and a path that names a file both fail, and neither leaves
    // anything in the list.
    names.clear();
    EXPECT_FALSE(PlatformFolderNames(folder.path + "/none", names));
    EXPECT_FALSE(PlatformFolderNames(folder.path + "/image.E01", names));
    EXPECT_TRUE(names.empty());
}

}  // namespace
