// Real volumes: formatted by mkntfs and populated through libntfs-3g, or the
// volume Windows 10 formatted. rawtree's listing must name exactly what The
// Sleuth Kit's fls finds, each name as often as the paths fls lists imply.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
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

// How often each name is printed: rawtree prints a name once for its index
// entry, and once more each time a record holding it is walked.
NameCounts PrintedNames(const std::vector<std::string>& listing)
{
    const std::string prefix = "\tFile Name: ";
    NameCounts names;
    for (const std::string& line : listing) {
        if (line.rfind(prefix, 0) == 0) ++names[line.substr(prefix.size())];
    }
    return names;
}

std::string BaseName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rawtree converts at most 508 bytes of a name, and only whole characters.
std::string CutToConvertLimit(const std::string& name)
{
    size_t length = std::min<size_t>(name.size(), 508);
    if (length < name.size())
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    return name.substr(0, length);
}

// The paths the volume builder made, by record number.
using Manifest = std::map<std::string, std::set<std::string>>;

// fls misreads some long names in the later index blocks of 64 KiB clusters.
// The builder's manifest says what each record's paths really are; returns
// how many records fls got wrong.
int RepairFromManifest(std::set<std::pair<std::string, std::string>>& paths, const Manifest& manifest)
{
    std::map<std::string, std::set<std::string>> flsPathsOf;
    for (const auto& [record, path] : paths) flsPathsOf[record].insert(path);
    int repairs = 0;
    for (const auto& [record, made] : manifest) {
        auto found = flsPathsOf.find(record);
        if (found == flsPathsOf.end() || found->second == made) continue;
        ++repairs;
        for (const std::string& path : found->second) paths.erase({record, path});
        for (const std::string& path : made) paths.insert({record, path});
    }
    return repairs;
}

// The same counts from fls's paths: each path is one index entry, and one
// walk of its record, which prints every name of that record. A file with
// several hard links thus prints each of its names once per link. Streams
// are folded into their file; $OrphanFiles and what lies in it are left out. The root
// is named by its own "." entry and walked once.
NameCounts ExpectedNames(const std::string& flsOutput, const Manifest& manifest, int& repairs)
{
    std::set<std::pair<std::string, std::string>> paths;  // (record, path)
    for (const std::string& line : Lines(flsOutput)) {
        size_t space = line.find(' '), tab = line.find('\t');
        if (space == std::string::npos || tab == std::string::npos || tab < space) continue;
        std::string path = line.substr(tab + 1);
        if (path.rfind("$OrphanFiles", 0) == 0) continue;
        size_t slash = path.rfind('/');
        size_t colon = path.find(':', slash == std::string::npos ? 0 : slash);
        if (colon != std::string::npos) path.resize(colon);
        std::string address = line.substr(space + 1, tab - space - 1);
        // A bare record number names no index entry: $OrphanFiles, or an
        // extension record of the $MFT that fls takes for a file of its own.
        if (address.find('-') == std::string::npos) continue;
        paths.insert({address.substr(0, address.find_first_of("-:")), path});
    }
    repairs = RepairFromManifest(paths, manifest);
    std::map<std::string, NameCounts> namesOfRecord;
    for (const auto& [record, path] : paths) ++namesOfRecord[record][CutToConvertLimit(BaseName(path))];
    NameCounts names{{".", 2}};
    for (const auto& [record, path] : paths) {
        ++names[CutToConvertLimit(BaseName(path))];
        for (const auto& [name, count] : namesOfRecord[record]) names[name] += count;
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

// Runs rawtree on the image and compares its listing with fls's. manifest
// lists the paths the volume builder made, if it made the volume.
void ExpectListingMatchesFls(const std::string& image, const Manifest& manifest = {},
                             int allowedRepairs = 0)
{
    TempDir dir;
    std::filesystem::create_symlink(std::filesystem::absolute(image), dir.path + "/\\\\.\\H:");
    CommandResult rawtree = RunCommand("cd " + Quote(dir.path) + " && " + Quote(RAWTREE_BINARY));
    ASSERT_EQ(rawtree.exitCode, 0) << rawtree.output.substr(0, 2000);
    const std::vector<std::string> listing = Lines(rawtree.output);
    for (const std::string& line : listing) {
        ASSERT_NE(line, "invalid file record!");
        ASSERT_NE(line, "Analyse Run Error!");
        ASSERT_NE(line, "Recovered Entries") << "a consistent volume's indexes lose no name";
        ASSERT_EQ(line.rfind("Unkown Error!", 0), std::string::npos) << line;
    }
    // Records taken from the one pass, from a table too small for the volume, and
    // read one at a time must all list alike (RunOnImageFile checks the last).
    EXPECT_EQ(rawtree.output, RunOnImageFile(image).output);
    EXPECT_EQ(rawtree.output, RunOnImageFile(image, RunSettings{384 << 10}).output) << "with a small table";

    CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(image));
    ASSERT_EQ(fls.exitCode, 0);

    const NameCounts listed = PrintedNames(listing);
    int repairs = 0;
    const NameCounts expected = ExpectedNames(fls.output, manifest, repairs);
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
    const std::string make = "truncate -s " + std::to_string(kind.sizeMiB) + "M " + Quote(image) +
                             " && " MKNTFS " -F -q -T -c " + std::to_string(kind.clusterBytes) + " -s " +
                             std::to_string(kind.sectorBytes) + " " + Quote(image) + " 2>&1 && " +
                             Quote(NTFS_POPULATE) + " --manifest " + Quote(dir.path + "/manifest") + " " + Quote(image) + " " +
                             kind.profile + " 2>&1";
    CommandResult made = RunCommand(make);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::printf("%s: %s", kind.name, made.output.c_str());
    Manifest manifest;
    for (const std::string& line : Lines(RunCommand("cat " + Quote(dir.path + "/manifest")).output)) {
        size_t first = line.find('\t'), second = line.find('\t', first + 1);
        if (second != std::string::npos) manifest[line.substr(first + 1, second - first - 1)].insert(line.substr(second + 1));
    }
    ExpectListingMatchesFls(image, manifest, kind.flsMisreadRecords);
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
                                         VolumeKind{"demo", 32, 4096, 512, "demo", 0}),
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
