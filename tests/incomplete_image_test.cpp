// Images cut short, as an acquisition that stopped early leaves them: the
// partition or volume that runs past the image's end is listed for what the
// image holds. Each listing must be the whole image's read through
// bad_sectors_fs with the missing bytes failing as bad sectors, exit status
// 0, and standard error must say how many bytes are missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bad_sectors_mount.h"
#include "media/form_media.h"
#include "real_volume.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The volumes' $MFT, on the volume: where its first run starts and its last ends.
struct MftPlace {
    uint64_t start = 0;
    uint64_t end = 0;
};

MftPlace PlaceOfMft(const std::string& image)
{
    const Volume volume = LoadVolume(image);
    MftPlace place{UINT64_MAX, 0};
    for (const Run& run : volume.mftRuns) {
        if (run.lcn == kHole) continue;
        place.start = std::min(place.start, run.lcn * volume.clusterBytes);
        place.end = std::max(place.end, (run.lcn + run.count) * volume.clusterBytes);
    }
    return place;
}

class IncompleteImages : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work_ = new TempDir;
        for (const auto& [name, recipe] : {std::pair{"demo", VolumeRecipe{16, 4096, 512, "demo", true}},
                                           std::pair{"mixed", VolumeRecipe{48, 4096, 512, "mixed 1", true}}}) {
            const CommandResult built = BuildVolume(Path(name), recipe);
            ASSERT_EQ(built.exitCode, 0) << built.output;
        }
        mixedMft_ = PlaceOfMft(Path("mixed"));
        // One partition at 1 MiB, 48 MiB long, 1 MiB free after it.
        Shell("truncate -s 50M " + Quote(Path("one")) + " && printf 'label: dos\\nstart=2048, size=98304, type=7\\n' | " +
              "PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + Quote(Path("one")) + " && dd if=" + Quote(Path("mixed")) +
              " of=" + Quote(Path("one")) + " bs=1M seek=1 conv=notrunc,sparse status=none");
        // 16 MiB at 1 MiB, then 48 MiB at 17 MiB.
        Shell("truncate -s 66M " + Quote(Path("two")) + " && printf 'label: dos\\nstart=2048, size=32768, type=7\\n" +
              "start=34816, size=98304, type=7\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q " + Quote(Path("two")) +
              " && dd if=" + Quote(Path("demo")) + " of=" + Quote(Path("two")) +
              " bs=1M seek=1 conv=notrunc,sparse status=none && dd if=" + Quote(Path("mixed")) + " of=" +
              Quote(Path("two")) + " bs=1M seek=17 conv=notrunc,sparse status=none");
    }
    static void TearDownTestSuite()
    {
        delete work_;
        work_ = nullptr;
    }
    static std::string Path(const std::string& name) { return work_->path + "/" + name + ".img"; }

    static TempDir* work_;
    static MftPlace mixedMft_;
};
TempDir* IncompleteImages::work_ = nullptr;
MftPlace IncompleteImages::mixedMft_;

struct CutCase {
    const char* name;
    const char* image;     // the whole image
    uint64_t volumeStart;  // of the mixed volume, which the cut lands in
    uint64_t volumeEnd;    // where the partition or volume claims to end
    bool insideMft;        // else past the $MFT's end
    const char* says;      // what runs short, on standard error
};

// Each image cut inside the mixed volume, after its $MFT or inside it.
TEST_F(IncompleteImages, ListWhatTheyHoldAsOverBadSectors)
{
    ASSERT_LT(mixedMft_.end, 40 * kMiB);
    const CutCase cases[] = {
        {"one partition cut after its $MFT", "one", kMiB, 49 * kMiB, false, "partition 1 of the disk's MBR"},
        {"one partition cut inside its $MFT", "one", kMiB, 49 * kMiB, true, "partition 1 of the disk's MBR"},
        {"the second of two partitions cut after its $MFT", "two", 17 * kMiB, 65 * kMiB, false,
         "partition 2 of the disk's MBR"},
        {"the second of two partitions cut inside its $MFT", "two", 17 * kMiB, 65 * kMiB, true,
         "partition 2 of the disk's MBR"},
        // The volume's last sector, its backup boot sector, lies outside it.
        {"a volume image cut after its $MFT", "mixed", 0, 48 * kMiB - 512, false, "the volume"},
        {"a volume image cut inside its $MFT", "mixed", 0, 48 * kMiB - 512, true, "the volume"},
    };
    for (const CutCase& cut : cases) {
        SCOPED_TRACE(cut.name);
        TempDir dir;
        const std::string whole = Path(cut.image);
        const uint64_t wholeBytes = std::filesystem::file_size(whole);
        // Inside: half way through the $MFT. After: half way from its end to the volume's.
        const uint64_t inVolume = cut.insideMft ? (mixedMft_.start + mixedMft_.end) / 2
                                                : (mixedMft_.end + (cut.volumeEnd - cut.volumeStart)) / 2;
        const uint64_t cutAt = (cut.volumeStart + inVolume) / 4096 * 4096;
        const std::string shortened = dir.path + "/cut.img";
        Shell("cp --sparse=always " + Quote(whole) + " " + Quote(shortened) + " && truncate -s " +
              std::to_string(cutAt) + " " + Quote(shortened));

        BadSectorsMount mount(whole, {{cutAt, wholeBytes - cutAt}}, dir.path);
        if (!mount.mounted) {
            if (mount.Refused()) GTEST_SKIP() << mount.why;
            FAIL() << mount.why;
        }
        const Listing expected = ListWithErrors(mount.Image());
        const Listing listed = ListWithErrors(shortened);
        ASSERT_EQ(expected.exitCode, 0) << expected.err;
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);
        // Listed, not passed over: the volume's own lines are there.
        EXPECT_NE(listed.out.find("\tFile Name: "), std::string::npos) << listed.out.substr(0, 500);
        if (cut.insideMft) {
            EXPECT_NE(listed.out, ListWithErrors(whole).out) << "the cut took nothing from the listing";
        }
        const std::string missing = "rawtree: " + std::string(cut.says) + " runs " +
                                    GroupedNumber(cut.volumeEnd - cutAt) +
                                    " bytes past the end of the image; they read as bad sectors\n";
        const size_t at = listed.err.find(missing);
        ASSERT_NE(at, std::string::npos) << listed.err;
        EXPECT_EQ(listed.err.find(missing, at + 1), std::string::npos) << "said twice:\n" << listed.err;
        // Otherwise standard error says what it says over bad sectors.
        std::string rest = listed.err;
        rest.erase(at, missing.size());
        EXPECT_EQ(rest, expected.err);
    }
}

// Cut before its $MFT, the partition cannot be told to be NTFS: it is passed
// over, and its line says that the image ends inside it.
TEST_F(IncompleteImages, APartitionCutBeforeItsMftSaysWhereTheImageEnds)
{
    TempDir dir;
    const std::string shortened = dir.path + "/cut.img";
    const uint64_t cutAt = kMiB + mixedMft_.start / 2 / 512 * 512;
    Shell("cp --sparse=always " + Quote(Path("one")) + " " + Quote(shortened) + " && truncate -s " +
          std::to_string(cutAt) + " " + Quote(shortened));
    const Listing listed = ListWithErrors(shortened);
    EXPECT_NE(listed.err.find("partition 1 at byte 1,048,576, type 0x07 (NTFS, exFAT or HPFS) (it runs " +
                              GroupedNumber(49 * kMiB - cutAt) +
                              " bytes past the end of the image; they read as bad sectors)"),
              std::string::npos)
        << listed.err;
}

// A partition that starts past the image's end is named, and not listed; the
// others are.
TEST_F(IncompleteImages, APartitionStartingPastTheEndIsNamedAndNotListed)
{
    TempDir dir;
    const std::string shortened = dir.path + "/cut.img";
    Shell("cp --sparse=always " + Quote(Path("two")) + " " + Quote(shortened) + " && truncate -s 17M " +
          Quote(shortened));
    const Listing listed = ListWithErrors(shortened);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err,
              "rawtree: partition 1 of the disk's MBR, at byte 1,048,576: listing it\n"
              "rawtree: partition 2 of the disk's MBR, at byte 17,825,792: type 0x07 (NTFS, exFAT or HPFS), "
              "starts past the end of the disk; passed over\n");
    EXPECT_NE(listed.out.find("\tFile Name: "), std::string::npos) << listed.out.substr(0, 500);
}

}  // namespace
