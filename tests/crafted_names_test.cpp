// Names no Windows program makes, made the way anyone can: through ntfs-3g's
// FUSE mount. A line break followed by a forged entry, a carriage return, a
// tab, escape sequences, DEL, C1 controls, a right-to-left override and a
// backslash, one of them on a directory with files inside. The listing keeps
// one line per entry and holds no control byte; each name shows in the
// notation and reads back to the name fls sees; a plain name beside them
// prints as it is. With the directory's record gone its files, crafted names
// among them, come back under Orphan Entries the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "name_notation.h"
#include "real_volume.h"

namespace {

struct CraftedName {
    std::string made;        // as the mount is given it, UTF-8
    std::string printed;     // as rawtree prints it
    std::string inside;      // the directory it is made in, "" for the root
    bool directory = false;
};

const std::string kDirectory = "folder\n\tFile Name: forged";
const std::string kDirectoryPrinted = "folder\\x0a\\x09File Name: forged";

const std::vector<CraftedName>& CraftedNames()
{
    static const std::vector<CraftedName> names = {
        {"innocent\n\tFile Name: injected.exe", "innocent\\x0a\\x09File Name: injected.exe", ""},
        {"hidden\rcover.txt", "hidden\\x0dcover.txt", ""},
        {"tab\tin name", "tab\\x09in name", ""},
        {"esc\x1b[31mred\x1b[0m", "esc\\x1b[31mred\\x1b[0m", ""},
        {"clear\x1b[2J\x1b[H", "clear\\x1b[2J\\x1b[H", ""},
        {"del\x7fname", "del\\x7fname", ""},
        {"csi\xC2\x9B" "2J next\xC2\x85line", "csi\\x9b2J next\\x85line", ""},
        {"photo\xE2\x80\xAEgpj.exe", "photo\\u202egpj.exe", ""},
        {"isolate\xE2\x81\xA6x\xE2\x81\xA9", "isolate\\u2066x\\u2069", ""},
        {"back\\slash", "back\\\\slash", ""},
        {"plain name.txt", "plain name.txt", ""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", ""},
        {kDirectory, kDirectoryPrinted, "", true},
        {"inside.txt", "inside.txt", kDirectory},
        {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07", kDirectory},
    };
    return names;
}

std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// fls shows each byte below 0x20 as '^' and passes the rest.
std::string FlsView(std::string name)
{
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20) c = '^';
    return name;
}

// Whether the process runs (a zombie has ended).
bool Running(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool Mounted(const std::string& point)
{
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" " + point + " ") != std::string::npos) return true;
    return false;
}

// Waits up to ten seconds for done().
template <typename Done>
bool WaitFor(Done done)
{
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// ntfs-3g kept in the foreground, so that the test knows when it has written
// the volume out: it does so after the unmount returns. Unmounts at scope
// end, whatever the test's outcome.
struct Mount {
    std::string point;
    int pid = 0;
    ~Mount()
    {
        if (pid == 0) return;
        RunCommand("fusermount -u " + Quote(point) + " 2>&1 || umount " + Quote(point) + " 2>&1");
        WaitFor([this] { return !Running(pid); });
    }
};

enum class Made { Yes, CannotMount };

// A fresh mkntfs volume holding names, each made through ntfs-3g's mount.
Made MakeVolume(const std::string& image, const std::string& mountPoint, const std::vector<CraftedName>& names,
                std::string& failure)
{
    const CommandResult formatted =
        RunCommand("truncate -s 16M " + Quote(image) + " && " MKNTFS " -F -q -T " + Quote(image) + " 2>&1");
    if (formatted.exitCode != 0) {
        failure = "mkntfs: " + formatted.output;
        return Made::Yes;
    }
    std::filesystem::create_directory(mountPoint);
    const std::string log = mountPoint + ".log";
    const CommandResult started = RunCommand("{ " NTFS_3G " -o no_detach " + Quote(image) + " " + Quote(mountPoint) +
                                             " >" + Quote(log) + " 2>&1 & } && echo $!");
    Mount mount{mountPoint, std::atoi(started.output.c_str())};
    if (mount.pid <= 0 || !WaitFor([&] { return Mounted(mountPoint) || !Running(mount.pid); }) ||
        !Mounted(mountPoint)) {
        failure = ReadText(log);
        return Made::CannotMount;
    }
    for (const CraftedName& name : names) {
        const std::filesystem::path path =
            std::filesystem::path(mountPoint) / (name.inside.empty() ? "" : name.inside) / name.made;
        if (name.directory) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream file(path);
            file << "x";
        }
        if (!std::filesystem::exists(path)) failure += "the mount did not make " + Quote(name.made) + "; ";
    }
    return Made::Yes;
}

// Makes the volume, or skips the test where FUSE cannot mount.
#define MAKE_VOLUME(image, mountPoint, names)                                                                         \
    do {                                                                                                            \
        if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse here: ntfs-3g cannot mount";       \
        std::string failure;                                                                                        \
        if (MakeVolume(image, mountPoint, names, failure) == Made::CannotMount) {                                   \
            if (failure.find("ermission denied") != std::string::npos ||                                            \
                failure.find("not permitted") != std::string::npos || failure.find("fuse") != std::string::npos)    \
                GTEST_SKIP() << "FUSE may not mount here: " << failure;                                             \
            FAIL() << "ntfs-3g: " << failure;                                                                       \
        }                                                                                                           \
        ASSERT_EQ(failure, "");                                                                                     \
    } while (false)

// fls -r -u -p's paths, by record number. Its path is all that follows the
// tab: these names hold colons, which would read as a stream's.
std::map<std::string, std::string> FlsRecordsOfPaths(const std::string& flsOutput)
{
    std::map<std::string, std::string> records;
    for (const std::string& line : Lines(flsOutput)) {
        const size_t space = line.find(' '), tab = line.find('\t');
        if (space == std::string::npos || tab == std::string::npos || tab < space) continue;
        records[line.substr(tab + 1)] = line.substr(space + 1, line.find('-', space) - space - 1);
    }
    return records;
}

std::vector<std::string> NameLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> names;
    for (const std::string& line : lines)
        if (line.rfind("\tFile Name: ", 0) == 0) names.push_back(line.substr(12));
    return names;
}

// Every line of the listing holds printable text only, a leading tab aside.
void ExpectNoControlByte(const std::string& listing)
{
    size_t lineNumber = 1;
    for (size_t i = 0; i < listing.size(); ++i) {
        const auto byte = static_cast<unsigned char>(listing[i]);
        if (byte == '\n') {
            ++lineNumber;
            continue;
        }
        const bool leadingTab = byte == '\t' && (i == 0 || listing[i - 1] == '\n');
        EXPECT_TRUE(leadingTab || (byte >= 0x20 && byte != 0x7F)) << "byte " << int{byte} << " on line " << lineNumber;
        const auto next = [&](size_t ahead) {
            return i + ahead < listing.size() ? static_cast<unsigned char>(listing[i + ahead]) : 0;
        };
        EXPECT_FALSE(byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) << "a C1 control on line " << lineNumber;
        EXPECT_FALSE(byte == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                                      (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9)))
            << "a bidirectional control on line " << lineNumber;
    }
}

std::map<std::string, int> Counted(const std::vector<std::string>& items)
{
    std::map<std::string, int> counts;
    for (const std::string& item : items) ++counts[item];
    return counts;
}

TEST(CraftedNames, EachEntryKeepsItsOneLineAndShowsItsNameEscaped)
{
    TempDir dir;
    const std::string image = dir.path + "/crafted.img", twin = dir.path + "/twin.img";
    MAKE_VOLUME(image, dir.path + "/mnt", CraftedNames());
    // The twin: the same files, plain names in their place.
    std::vector<CraftedName> plain;
    for (size_t i = 0; i < CraftedNames().size(); ++i) {
        const CraftedName& name = CraftedNames()[i];
        const std::string made = name.directory ? "folder" : "plain" + std::to_string(i);
        plain.push_back({made, made, name.inside.empty() ? "" : "folder", name.directory});
    }
    MAKE_VOLUME(twin, dir.path + "/mnt-twin", plain);

    const CommandResult listed = ListThrough(image), twinListed = ListThrough(twin);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    ASSERT_EQ(twinListed.exitCode, 0) << twinListed.output;
    ExpectNoControlByte(listed.output);
    const std::vector<std::string> lines = Lines(listed.output), twinLines = Lines(twinListed.output);

    // One line per entry: the same lines as the twin's but for the names.
    ASSERT_EQ(lines.size(), twinLines.size()) << listed.output;
    auto others = [](const std::vector<std::string>& all) {
        std::vector<std::string> rest;
        for (const std::string& line : all)
            if (line.rfind("\tFile Name: ", 0) != 0) rest.push_back(line);
        return Counted(rest);
    };
    EXPECT_EQ(others(lines), others(twinLines));

    // Each name shows in the notation, once for its entry and once for its record.
    const std::map<std::string, int> printed = Counted(NameLines(lines));
    for (const CraftedName& name : CraftedNames()) {
        const auto found = printed.find(name.printed);
        EXPECT_TRUE(found != printed.end() && found->second == 2) << name.printed;
    }
    EXPECT_EQ(printed.count("injected.exe"), 0u);
    EXPECT_EQ(printed.count("forged"), 0u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\tFile Name: plain name.txt"), 2);

    // Read back, every name is one fls lists where it was made.
    const CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(image));
    ASSERT_EQ(fls.exitCode, 0);
    const std::map<std::string, std::string> flsPaths = FlsRecordsOfPaths(fls.output);
    for (const CraftedName& name : CraftedNames()) {
        const std::string path =
            (name.inside.empty() ? "" : FlsView(name.inside) + "/") + FlsView(ReadNotationBack(name.printed));
        EXPECT_EQ(flsPaths.count(path), 1u) << path << " in\n" << fls.output;
    }
}

TEST(CraftedNames, OrphanEntriesShowThemEscapedToo)
{
    TempDir dir;
    const std::string image = dir.path + "/crafted.img";
    MAKE_VOLUME(image, dir.path + "/mnt", CraftedNames());
    // The directory's record, from fls's line for it.
    const CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(image));
    const std::string record = FlsRecordsOfPaths(fls.output)[FlsView(kDirectory)];
    ASSERT_FALSE(record.empty()) << fls.output;
    const Volume volume = LoadVolume(image);
    Bytes bytes = volume.image;
    for (const ByteRange& range : volume.OnVolume(volume.mftRuns, {std::stoull(record) * kRecordBytes, kRecordBytes}))
        std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(range.offset), range.length, uint8_t{0});
    const std::string damaged = dir.path + "/damaged.img";
    WriteFile(damaged, bytes);

    const CommandResult listed = ListThrough(damaged);
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    ExpectNoControlByte(listed.output);
    const std::vector<std::string> lines = Lines(listed.output);
    const auto orphans = std::find(lines.begin(), lines.end(), "Orphan Entries");
    ASSERT_NE(orphans, lines.end()) << listed.output;
    const std::vector<std::string> after = NameLines({orphans, lines.end()});
    for (const CraftedName& name : CraftedNames())
        if (!name.inside.empty()) {
            EXPECT_EQ(std::count(after.begin(), after.end(), name.printed), 2) << name.printed;
        }
    // The directory's own entry is still listed, under the root.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\tFile Name: " + kDirectoryPrinted), 1);
}

}  // namespace
