// Real volumes: formatted by mkntfs and populated through libntfs-3g, or the
// volume Windows 10 formatted. rawtree's listing must name exactly what The
// Sleuth Kit's fls finds, each name as often as fls lists a path to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "synthetic_volume.h"

namespace {

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

using NameCounts = std::map<std::string, int>;

// Index entry lines: name lines that do not follow a "File Name" heading,
// which introduces the name of the record's own $FILE_NAME attribute.
NameCounts EntryNames(const std::vector<std::string>& listing)
{
    const std::string prefix = "\tFile Name: ";
    NameCounts names;
    for (size_t i = 0; i < listing.size(); ++i) {
        if (listing[i].rfind(prefix, 0) != 0) continue;
        if (i > 0 && listing[i - 1] == "File Name") continue;
        ++names[listing[i].substr(prefix.size())];
    }
    return names;
}

// One count per path fls lists, streams folded into their file, the
// virtual $OrphanFiles left out; the root's own "." entry added.
NameCounts FlsNames(const std::string& flsOutput)
{
    std::set<std::string> paths;
    for (const std::string& line : Lines(flsOutput)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string path = line.substr(tab + 1);
        if (path.rfind("$OrphanFiles", 0) == 0) continue;
        size_t slash = path.rfind('/');
        size_t colon = path.find(':', slash == std::string::npos ? 0 : slash);
        if (colon != std::string::npos) path.resize(colon);
        paths.insert(path);
    }
    NameCounts names{{".", 1}};
    for (const std::string& path : paths) {
        size_t slash = path.rfind('/');
        ++names[slash == std::string::npos ? path : path.substr(slash + 1)];
    }
    return names;
}

std::string Difference(const NameCounts& a, const NameCounts& b)
{
    std::string text;
    int shown = 0;
    for (const auto& [name, count] : a) {
        auto other = b.find(name);
        int otherCount = other == b.end() ? 0 : other->second;
        if (count != otherCount && shown++ < 20)
            text += "  " + name + " (" + std::to_string(count) + " vs " + std::to_string(otherCount) + ")\n";
    }
    return text;
}

// Runs rawtree on the image and compares its listing with fls's.
void ExpectListingMatchesFls(const std::string& image)
{
    TempDir dir;
    std::filesystem::create_symlink(std::filesystem::absolute(image), dir.path + "/\\\\.\\H:");
    CommandResult rawtree = RunCommand("cd " + Quote(dir.path) + " && " + Quote(RAWTREE_BINARY));
    ASSERT_EQ(rawtree.exitCode, 0) << rawtree.output.substr(0, 2000);
    const std::vector<std::string> listing = Lines(rawtree.output);
    for (const std::string& line : listing) {
        ASSERT_NE(line, "invalid file record!");
        ASSERT_NE(line, "Analyse Run Error!");
        ASSERT_EQ(line.rfind("Unkown Error!", 0), std::string::npos) << line;
    }
    CommandResult fls = RunCommand("fls -r -u -p " + Quote(image));
    ASSERT_EQ(fls.exitCode, 0);

    const NameCounts listed = EntryNames(listing);
    const NameCounts expected = FlsNames(fls.output);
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
};

void PrintTo(const VolumeKind& kind, std::ostream* out) { *out << kind.name; }

class MkntfsVolume : public testing::TestWithParam<VolumeKind> {};

TEST_P(MkntfsVolume, ListingMatchesFls)
{
    const VolumeKind& kind = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const std::string make = "truncate -s " + std::to_string(kind.sizeMiB) + "M " + Quote(image) +
                             " && mkntfs -F -q -T -c " + std::to_string(kind.clusterBytes) + " -s " +
                             std::to_string(kind.sectorBytes) + " " + Quote(image) + " 2>&1 && " +
                             Quote(NTFS_POPULATE) + " " + Quote(image) + " " + kind.profile + " 2>&1";
    CommandResult made = RunCommand(make);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::printf("%s: %s", kind.name, made.output.c_str());
    ExpectListingMatchesFls(image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MkntfsVolume,
                         testing::Values(VolumeKind{"clusters512", 256, 512, 512, "mixed"},
                                         VolumeKind{"clusters1024", 256, 1024, 512, "mixed"},
                                         VolumeKind{"clusters2048", 256, 2048, 512, "mixed"},
                                         VolumeKind{"clusters4096", 256, 4096, 512, "mixed"},
                                         VolumeKind{"clusters65536", 512, 65536, 512, "mixed"},
                                         VolumeKind{"records4096", 256, 4096, 4096, "mixed"},
                                         VolumeKind{"fragmentedMft", 96, 4096, 512, "fragmented-mft"},
                                         VolumeKind{"demo", 32, 4096, 512, "demo"}),
                         [](const testing::TestParamInfo<VolumeKind>& info) { return info.param.name; });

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
