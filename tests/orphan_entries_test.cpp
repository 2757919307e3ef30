// Damaged copies of a real volume whose directory records are destroyed:
// the root's, and one deep in the tree. What they held is listed under
// "Orphan Entries", with whole subtrees, so every name of the intact volume
// is still listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "real_volume.h"

namespace {

const std::string kNamePrefix = "\tFile Name: ";

struct BuiltVolume {
    TempDir dir;
    std::string image = dir.path + "/volume.img";
    std::string manifestPath = dir.path + "/manifest";
};

void Build(BuiltVolume& built)
{
    const CommandResult made = BuildVolume(built.image, {256, 4096, 512, "mixed", true}, built.manifestPath);
    ASSERT_EQ(made.exitCode, 0) << made.output;
}

// A copy of the image with record N's bytes zeroed, as a wiped sector leaves them.
std::string WithRecordZeroed(BuiltVolume& built, const Volume& volume, uint64_t record)
{
    Bytes image = volume.image;
    for (const ByteRange& range : volume.OnVolume(volume.mftRuns, {record * kRecordBytes, kRecordBytes}))
        std::fill(image.begin() + static_cast<ptrdiff_t>(range.offset), image.begin() + static_cast<ptrdiff_t>(range.end()), 0);
    const std::string path = built.dir.path + "/damaged.img";
    WriteFile(path, image);
    return path;
}

TEST(OrphanEntries, ARootRecordZeroedListsEveryOtherName)
{
    BuiltVolume built;
    ASSERT_NO_FATAL_FAILURE(Build(built));
    const Volume volume = LoadVolume(built.image);
    const CommandResult intact = ListThrough(built.image);
    ASSERT_EQ(intact.exitCode, 0);
    const CommandResult damaged = ListThrough(WithRecordZeroed(built, volume, ROOT_RECORD_NUMBER));
    EXPECT_EQ(damaged.exitCode, 0) << "the listing ran to its end";

    const std::vector<std::string> lines = Lines(damaged.output);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "invalid file record!");
    EXPECT_EQ(lines[5], "Orphan Entries");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Orphan Entries"), 1);
    // The root's name and its entry naming itself are gone with it; every
    // other name is listed as often, the metadata files' and the root's
    // entries among them, as fls finds them on the intact copy. A file with
    // a second link is listed only where that link lies, and is left out here.
    const Manifest manifest(built.manifestPath);
    NameCounts listed = PrintedNames(lines), before = PrintedNames(Lines(intact.output));
    int repairs = 0;
    const CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(built.image));
    NameCounts flsNames = ExpectedNames(FlsPaths(fls.output), manifest.PathsOfRecords(), repairs);
    for (const auto& [record, paths] : manifest.PathsOfRecords()) {
        if (paths.size() < 2) continue;
        for (const std::string& path : paths) {
            EXPECT_GT(listed[BaseName(path)], 0) << path;
            for (NameCounts* names : {&listed, &before, &flsNames}) names->erase(BaseName(path));
        }
    }
    for (NameCounts* names : {&before, &flsNames}) names->erase(".");
    EXPECT_TRUE(listed == before) << "listed now, not before:\n"
                                  << Difference(listed, before) << "listed before, not now:\n" << Difference(before, listed);
    EXPECT_TRUE(listed == flsNames) << Difference(listed, flsNames) << "against\n" << Difference(flsNames, listed);
    for (const char* metadata : {"$MFT", "$MFTMirr", "$Extend"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), kNamePrefix + metadata), lines.end()) << metadata;
}

// A directory with files and subdirectories, a few levels down, whose names
// are each the only one of their record.
const Name* ChooseDirectory(const Manifest& manifest)
{
    const RecordPaths paths = manifest.PathsOfRecords();
    for (const Name& name : manifest.names) {
        if (!name.directory || std::count(name.path.begin(), name.path.end(), '/') < 1) continue;
        if (!manifest.withFiles.count(name.path) || !manifest.withDirectories.count(name.path)) continue;
        bool singleLinks = paths.at(std::to_string(name.record)).size() == 1;
        for (const Name& other : manifest.names)
            if (other.path.rfind(name.path + "/", 0) == 0) singleLinks &= paths.at(std::to_string(other.record)).size() == 1;
        if (singleLinks) return &name;
    }
    return nullptr;
}

TEST(OrphanEntries, ADirectoryRecordZeroedListsItsSubtreeAsOrphans)
{
    BuiltVolume built;
    ASSERT_NO_FATAL_FAILURE(Build(built));
    const Volume volume = LoadVolume(built.image);
    const Manifest manifest(built.manifestPath);
    const Name* lost = ChooseDirectory(manifest);
    ASSERT_NE(lost, nullptr);
    const CommandResult intact = ListThrough(built.image);
    const CommandResult damaged = ListThrough(WithRecordZeroed(built, volume, lost->record));
    ASSERT_EQ(damaged.exitCode, 0);
    const std::vector<std::string> lines = Lines(damaged.output);

    // Its entry stays, its record is no file record any more.
    auto entry = std::find(lines.begin(), lines.end(), kNamePrefix + BaseName(lost->path));
    ASSERT_NE(entry, lines.end());
    EXPECT_EQ(*(entry + 1), "invalid file record!");
    // What it held comes after the heading, each with its subtree.
    auto heading = std::find(lines.begin(), lines.end(), "Orphan Entries");
    ASSERT_NE(heading, lines.end()) << lost->path;
    long children = 0;
    for (const Name& name : manifest.names) {
        if (name.path.rfind(lost->path + "/", 0) != 0) continue;
        EXPECT_NE(std::find(heading, lines.end(), kNamePrefix + BaseName(name.path)), lines.end()) << name.path;
        children += Parent(name.path) == lost->path;
    }
    EXPECT_GT(children, 1);
    // Nothing else moved: only the directory's own name line is gone.
    NameCounts expected = PrintedNames(Lines(intact.output));
    --expected[BaseName(lost->path)];
    EXPECT_TRUE(PrintedNames(lines) == expected) << Difference(PrintedNames(lines), expected) << "against\n"
                                             << Difference(expected, PrintedNames(lines));
}

}  // namespace
