// Real volumes: formatted by mkntfs and populated through libntfs-3g, or the
// volume Windows 10 formatted. rawtree's listing must name exactly what The
// Sleuth Kit's fls finds, each name as often as the paths fls lists imply.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "real_volume.h"

namespace {

// Runs rawtree on the image and compares its listing with fls's. manifest
// lists the paths the volume builder made, if it made the volume.
void ExpectListingMatchesFls(const std::string& image, const RecordPaths& manifest = {},
                             int allowedRepairs = 0)
{
    CommandResult rawtree = ListThrough(image);
    ASSERT_EQ(rawtree.exitCode, 0) << rawtree.output.substr(0, 2000);
    const std::vector<std::string> listing = Lines(rawtree.output);
    for (const std::string& line : listing) {
        ASSERT_NE(line, "invalid file record!");
        ASSERT_NE(line, "Analyse Run Error!");
        ASSERT_NE(line, "Recovered Entries") << "a consistent volume's indexes lose no name";
        ASSERT_NE(line, "Orphan Entries") << "a consistent volume holds every directory it names";
        ASSERT_EQ(line.rfind("Unkown Error!", 0), std::string::npos) << line;
    }
    // From the whole model, from a model too small for the volume on one thread
    // and on two, and read one at a time, the listing is the same
    // (RunOnImageFile checks the last, and other thread counts).
    const RunResult fromModel = RunOnImageFile(image);
    EXPECT_EQ(rawtree.output, fromModel.output);
    for (unsigned threads : {1u, 2u}) {
        RunSettings small{384 << 10, nullptr, threads};
        ExpectSameListing(fromModel, RunOnImageFile(image, small), "with a small model");
        // A plan that meets a record the model does not hold gives way to the listing entry by entry.
        small.entryByEntry = true;
        ExpectSameListing(fromModel, RunOnImageFile(image, small), "with a small model, listed entry by entry");
    }

    CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(image));
    ASSERT_EQ(fls.exitCode, 0);

    const NameCounts listed = PrintedNames(listing);
    int repairs = 0;
    const NameCounts expected = ExpectedNames(FlsPaths(fls.output), manifest, repairs);
    EXPECT_LE(repairs, allowedRepairs) << "records whose paths fls misread";
    EXPECT_EQ(listed, expected) << "listed by rawtree, not by fls:\n"
                                << Difference(listed, expected) << "listed by fls, not by rawtree:\n"
                                << Difference(expected, listed);
    EXPECT_GT(expected.size(), 10u);
}

struct VolumeKind {
    const char* name;
    unsigned sizeMiB;
    unsigned clusterBytes;
    unsigned sectorBytes;
    const char* profile;
    int flsMisreadRecords;  // records whose long names fls misreads on this kind of volume
};

void PrintTo(const VolumeKind& kind, std::ostream* out) { *out << kind.name; }

class MkntfsVolume : public testing::TestWithParam<VolumeKind> {};

TEST_P(MkntfsVolume, ListingMatchesFls)
{
    const VolumeKind& kind = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    CommandResult made =
        BuildVolume(image, {kind.sizeMiB, kind.clusterBytes, kind.sectorBytes, kind.profile}, dir.path + "/manifest");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::printf("%s: %s", kind.name, made.output.c_str());
    ExpectListingMatchesFls(image, Manifest(dir.path + "/manifest").PathsOfRecords(), kind.flsMisreadRecords);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MkntfsVolume,
                         testing::Values(VolumeKind{"clusters512", 256, 512, 512, "mixed", 0},
                                         VolumeKind{"clusters1024", 256, 1024, 512, "mixed", 0},
                                         VolumeKind{"clusters2048", 256, 2048, 512, "mixed", 0},
                                         VolumeKind{"clusters4096", 256, 4096, 512, "mixed", 0},
                                         VolumeKind{"clusters65536", 512, 65536, 512, "mixed", 15},
                                         VolumeKind{"records4096", 256, 4096, 4096, "mixed", 0},
                                         VolumeKind{"fragmentedMft", 96, 4096, 512, "fragmented-mft", 0},
                                         VolumeKind{"mftAttributeList", 64, 4096, 512, "mft-attribute-list", 0},
                                         VolumeKind{"demo", 32, 4096, 512, "demo", 0},
                                         // A third of its records directories: the root entries'
                                         // names saved pack the records, chunks of them on threads.
                                         VolumeKind{"dirs10k", 128, 4096, 512, "dirs-10k", 0}),
                         [](const testing::TestParamInfo<VolumeKind>& info) { return info.param.name; });

// The camera folder of even the smallest bench volume lists thousands of
// entries: in runs of a few hundred entries it is a large run, begun early
// on another thread than its neighbours'; at the usual size it is not. Either
// way the plan must list as entry by entry does, on one thread and on three.
TEST(LargeDirectory, PlannedListsAsEntryByEntry)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const CommandResult made = BuildVolume(image, {64, 4096, 512, "bench-10k", true});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    RunSettings entryByEntry;
    entryByEntry.threads = 1;
    entryByEntry.entryByEntry = true;
    const RunResult expected = RunOnImageFile(image, entryByEntry);
    ASSERT_EQ(expected.status, 0);
    ASSERT_GT(expected.output.size(), size_t{100} << 10);
    for (unsigned threads : {1u, 3u}) {
        entryByEntry.threads = threads;
        ExpectSameListing(expected, RunOnImageFile(image, entryByEntry), "listed entry by entry");
        for (unsigned chunkEntries : {300u, 2048u}) {
            RunSettings planned;
            planned.threads = threads;
            planned.listingChunkEntries = chunkEntries;
            ExpectSameListing(expected, RunOnImageFile(image, planned), "planned, with a large directory");
        }
    }
}

TEST(WindowsVolume, ListingMatchesFls)
{
    const std::string fixture = RAWTREE_FIXTURES "/win10-4k-clusters.vol.gz";
    ASSERT_TRUE(std::filesystem::exists(fixture)) << fixture;
    TempDir dir;
    const std::string image = dir.path + "/win10.img";
    CommandResult unpacked = RunCommand("gunzip -c " + Quote(fixture) + " > " + Quote(image));
    ASSERT_EQ(unpacked.exitCode, 0);
    ExpectListingMatchesFls(image);
}

}  // namespace
