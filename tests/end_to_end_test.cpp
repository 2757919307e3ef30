// The built binary, run as a user runs it: in a directory holding the volume
// link under its fixed name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "synthetic_volume.h"

namespace {

const char* const kVolumeLinkName = "\\\\.\\H:";

struct BinaryRun {
    std::string output;
    int exitCode;
};

BinaryRun RunBinaryIn(const std::string& directory)
{
    const std::string command = "cd '" + directory + "' && '" RAWTREE_BINARY "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    BinaryRun run{"", -1};
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, got);
    int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(EndToEnd, MissingVolumeReportsTheOpenFailure)
{
    TempDir noLink;
    TempDir danglingLink;
    std::filesystem::create_symlink(danglingLink.path + "/absent.img", danglingLink.path + "/" + kVolumeLinkName);
    for (const TempDir* dir : {&noLink, &danglingLink}) {
        BinaryRun run = RunBinaryIn(dir->path);
        EXPECT_EQ(run.output, "rawtree: NTFS directory tree from raw sectors\nOpen Disk Error!  error code is 2\n");
        EXPECT_EQ(run.exitCode, 1);
    }
}

TEST(EndToEnd, ListsTheVolumeBehindTheLink)
{
    TempDir dir;
    WriteFile(dir.path + "/sample.img", MakeSampleVolume().bytes);
    std::filesystem::create_symlink("sample.img", dir.path + "/" + kVolumeLinkName);
    BinaryRun run = RunBinaryIn(dir.path);
    EXPECT_EQ(run.output, kSampleVolumeListing);
    EXPECT_EQ(run.exitCode, 0);
}

}  // namespace
