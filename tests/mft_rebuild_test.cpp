// The $MFT's runs rebuilt from places found for its units: which record
// bytes place a unit, and which place wins where several are found.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "media/volume.h"
#include "ntfs/mft_rebuild.h"
#include "synthetic_volume.h"
#include "walker/passes/mft_scan.h"

namespace {

// 4 KiB clusters of four 1 KiB records; the $MFT at cluster 100, $MFTMirr's
// four records at cluster 3000.
const MftMapShape kShape{4096, 1024, 100, uint64_t{1} << 30, 3000, 4};

// A record that NTFS 3.1 writes: FILE, its update sequence array at 0x30,
// its number at 0x2C.
Bytes NumberedRecord(uint32_t number, uint16_t sequence = 1)
{
    Bytes record = FileRecordNamed(u"f");
    PutU16(record, 0x10, sequence);
    PutU32(record, 0x2C, number);
    Protect(record, 0x30);
    return record;
}

TEST(MftRebuild, ARecordIsBelievedOnlyWithItsSignatureASoundUpdateSequenceAndANumber)
{
    std::vector<uint8_t> scratch;
    const Bytes sound = NumberedRecord(41, 7);
    const std::optional<FoundRecord> found = ExamineRecord(sound.data(), 1024, scratch);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->number, 41u);
    EXPECT_EQ(found->sequence, 7u);

    Bytes torn = sound;
    torn[1022] ^= 1;
    EXPECT_FALSE(ExamineRecord(torn.data(), 1024, scratch));
    Bytes unsigned_ = sound;
    unsigned_[0] = 'B';
    EXPECT_FALSE(ExamineRecord(unsigned_.data(), 1024, scratch));
    // NTFS 3.0 records keep their array at 0x2A, where the number would be.
    Bytes old = FileRecordNamed(u"f");
    Protect(old, 0x2A);
    EXPECT_FALSE(ExamineRecord(old.data(), 1024, scratch));
}

TEST(MftRebuild, AClusterIsTheUnitMostOfItsRecordsNameAtTheSlotsTheirNumbersFit)
{
    std::vector<uint8_t> scratch;
    Bytes cluster;
    for (uint32_t number : {40u, 41u, 99u, 43u}) {
        const Bytes record = NumberedRecord(number, 2);
        cluster.insert(cluster.end(), record.begin(), record.end());
    }
    const std::optional<MftPlace> place = PlaceOfUnit(kShape, cluster.data(), 500, scratch);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->unit, 10u);
    EXPECT_EQ(place->lcn, 500u);
    EXPECT_EQ(place->records, 3u);  // 99 lies at a slot no $MFT puts it in
    EXPECT_EQ(place->sequenceSum, 6u);

    // A number past what the volume could hold places nothing.
    const MftMapShape small{4096, 1024, 100, 8 * 4096};
    EXPECT_FALSE(PlaceOfUnit(small, cluster.data(), 500, scratch));
}

struct ChoiceCase {
    const char* name;
    std::vector<MftPlace> places;
    std::vector<ClusterRun> runs;
};

void PrintTo(const ChoiceCase& choice, std::ostream* out) { *out << choice.name; }

MftPlace At(uint64_t unit, uint64_t lcn, uint32_t records = 4, uint32_t sequenceSum = 4)
{
    return MftPlace{unit, lcn, sequenceSum, records, 0, 0, 0};
}

// Units 1 to 8 in a fragment at cluster 1000, less the units left out.
std::vector<MftPlace> Fragment(std::vector<MftPlace> more, uint64_t leaveOut = 0)
{
    std::vector<MftPlace> places;
    for (uint64_t unit = 1; unit <= 8; ++unit)
        if (unit != leaveOut) places.push_back(At(unit, 999 + unit));
    places.insert(places.end(), more.begin(), more.end());
    return places;
}

const ChoiceCase kChoices[] = {
    {"unit 0 lies at the boot sector's cluster", {At(0, 7000), At(1, 101), At(2, 102)}, {{0, 3, 100, false}}},
    {"in line with the boot sector before a longer stretch",
     Fragment({At(3, 103), At(1, 101)}),
     {{0, 2, 100, false}, {2, 1, 1001, false}, {3, 1, 103, false}, {4, 5, 1003, false}}},
    {"the longer stretch before more records and higher sequence numbers",
     Fragment({At(4, 5000, 4, 400)}),
     {{0, 1, 100, false}, {1, 8, 1000, false}}},
    {"a stretch goes on across a unit lost",
     Fragment({At(5, 6000, 4, 400), At(6, 6001, 4, 400)}, 4),
     {{0, 1, 100, false}, {1, 3, 1000, false}, {4, 1, 0, true}, {5, 4, 1004, false}}},
    {"more records before higher sequence numbers",
     {At(1, 101), At(2, 5000, 3, 90), At(2, 6000, 4, 4)},
     {{0, 2, 100, false}, {2, 1, 6000, false}}},
    {"higher sequence numbers before the lower cluster",
     {At(1, 101), At(2, 6000, 4, 9), At(2, 5000, 4, 8)},
     {{0, 2, 100, false}, {2, 1, 6000, false}}},
    {"the lower cluster last", {At(1, 101), At(2, 6000), At(2, 5000)}, {{0, 2, 100, false}, {2, 1, 5000, false}}},
    {"a copy on its own past a gap is not believed",
     Fragment({At(12, 9000)}),
     {{0, 1, 100, false}, {1, 8, 1000, false}}},
    {"a fragment past a gap is",
     {At(1, 101), At(4, 3000), At(5, 3001), At(6, 3002), At(7, 3003)},
     {{0, 2, 100, false}, {2, 2, 0, true}, {4, 4, 3000, false}}},
    {"a stretch that holds unit 0 elsewhere is another $MFT, and none of its places is kept",
     {At(1, 101), At(0, 5000), At(1, 5001), At(2, 5002), At(3, 5003), At(4, 5004), At(2, 1000), At(3, 1001)},
     {{0, 2, 100, false}, {2, 2, 1000, false}}},
    {"at $MFTMirr's cluster only the units it copies are another's",
     {At(0, 3000), At(1, 3001), At(2, 3002), At(3, 3003)},
     {{0, 1, 100, false}, {1, 3, 3001, false}}},
    {"the $MFT ends at a gap too long",
     {At(1, 101), At(kMftGapUnits + 3, 3000), At(kMftGapUnits + 4, 3001), At(kMftGapUnits + 5, 3002),
      At(kMftGapUnits + 6, 3003)},
     {{0, 2, 100, false}}},
};

class MftChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(MftChoice, KeepsThePlaceTheRuleNames)
{
    std::vector<MftPlace> places = GetParam().places;
    places.push_back(MftPlace{0, kShape.mftCluster, 0, 0, 0, 0, 0});
    const RebuiltMft rebuilt = ChooseMftRuns(places, kShape);
    const std::vector<ClusterRun>& expected = GetParam().runs;
    ASSERT_EQ(rebuilt.runs.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(rebuilt.runs[i].firstVcn, expected[i].firstVcn);
        EXPECT_EQ(rebuilt.runs[i].clusterCount, expected[i].clusterCount);
        EXPECT_EQ(rebuilt.runs[i].isHole, expected[i].isHole);
        if (!expected[i].isHole) {
            EXPECT_EQ(rebuilt.runs[i].firstLcn, expected[i].firstLcn);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rule, MftChoice, testing::ValuesIn(kChoices), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c != 0; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
});

TEST(MftChoice, APlaceInClustersBitmapMarksFreeLosesToOneInUse)
{
    std::vector<MftPlace> places = Fragment({At(4, 5000, 4, 400)});
    places.push_back(MftPlace{0, kShape.mftCluster, 0, 0, 0, 0, 0});
    // Were the copy at 5000 a stretch as long as the fragment's, only $Bitmap tells them apart.
    for (MftPlace& place : places) place.free = place.lcn >= 1000 && place.lcn < 2000 ? 1 : 0;
    const RebuiltMft rebuilt = ChooseMftRuns(places, kShape);
    ASSERT_GE(rebuilt.runs.size(), 3u);
    EXPECT_EQ(rebuilt.runs[2].firstLcn, 5000);
}

// The sweep finds each unit's place in volume order, passes over a cluster
// of no records, and stops where the places would take more room than given.
TEST(MftScan, FindsThePlacesInVolumeOrderWithinItsRoom)
{
    SyntheticImage image = MakeImage(1 << 20);
    // Units 3, 4 and 9 of the $MFT, at clusters 40, 41 and 60.
    for (uint32_t number = 12; number < 20; ++number)
        image.Put(40 * 4096 + (number - 12) * 1024, NumberedRecord(number));
    for (uint32_t number = 36; number < 40; ++number)
        image.Put(60 * 4096 + (number - 36) * 1024, NumberedRecord(number));
    TempDir dir;
    const std::string path = dir.path + "/scan.img";
    WriteFile(path, image.bytes);
    VolumeHandle volume;
    ASSERT_TRUE(OpenVolume(path.c_str(), volume));
    VolumeReader reader;
    reader.volume = &volume;
    const MftMapShape shape{4096, 1024, 4, image.bytes.size()};
    for (const unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        PassProgress progress;
        const PassSettings settings{0, threads, nullptr};
        const MftScan all = ScanForMftRecords(reader, shape, image.bytes.size(), 1 << 20, settings, progress);
        ASSERT_EQ(all.places.size(), 3u);
        EXPECT_FALSE(all.fullAt);
        EXPECT_EQ(progress.done, image.bytes.size());
        const uint64_t units[] = {3, 4, 9}, clusters[] = {40, 41, 60};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(all.places[i].unit, units[i]);
            EXPECT_EQ(all.places[i].lcn, clusters[i]);
            EXPECT_EQ(all.places[i].records, 4u);
        }
        // Room for one place, kept at twice its size while the list grows:
        // nothing is kept of the piece that overflows it, nor past it.
        const MftScan cut = ScanForMftRecords(reader, shape, image.bytes.size(), 2 * sizeof(MftPlace), settings, progress);
        EXPECT_TRUE(cut.places.empty());
        ASSERT_TRUE(cut.fullAt);
        EXPECT_EQ(*cut.fullAt, 0u);
    }
    CloseVolume(volume);
}

}  // namespace
