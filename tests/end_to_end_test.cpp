// The built binary, run as a user runs it: in a directory holding the volume
// link under its fixed name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "synthetic_volume.h"

namespace {

const char* const kVolumeLinkName = "\\\\.\\H:";

CommandResult RunBinaryIn(const std::string& directory)
{
    return RunCommand("cd '" + directory + "' && '" RAWTREE_BINARY "'");
}

TEST(EndToEnd, MissingVolumeReportsTheOpenFailure)
{
    TempDir noLink;
    TempDir danglingLink;
    std::filesystem::create_symlink(danglingLink.path + "/absent.img", danglingLink.path + "/" + kVolumeLinkName);
    for (const TempDir* dir : {&noLink, &danglingLink}) {
        CommandResult run = RunBinaryIn(dir->path);
        EXPECT_EQ(run.output, "rawtree: NTFS directory tree from raw sectors\nOpen Disk Error!  error code is 2\n");
        EXPECT_EQ(run.exitCode, 1);
    }
}

TEST(EndToEnd, ListsTheVolumeBehindTheLink)
{
    TempDir dir;
    WriteFile(dir.path + "/sample.img", MakeSampleVolume().bytes);
    std::filesystem::create_symlink("sample.img", dir.path + "/" + kVolumeLinkName);
    CommandResult run = RunBinaryIn(dir.path);
    EXPECT_EQ(run.output, kSampleVolumeListing);
    EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
