// The built binary, run as a user runs it: in a directory holding the volume
// link under its fixed name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver/volume.h"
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

// The access mode of this process's descriptor for path; -1 when none is open.
int OpenAccessModeOf(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
        const int descriptor = std::stoi(entry.path().filename().string());
        return ::fcntl(descriptor, F_GETFL) & O_ACCMODE;
    }
    return -1;
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EndToEnd, TheVolumeIsOpenedReadOnlyAndNeverWritten)
{
    // Root may write to any file, so the check is on how it is opened.
    TempDir dir;
    const std::string image = dir.path + "/sample.img";
    WriteFile(image, MakeSampleVolume().bytes);
    VolumeHandle volume;
    ASSERT_TRUE(OpenVolume(image.c_str(), volume));
    EXPECT_EQ(OpenAccessModeOf(image), O_RDONLY);
    CloseVolume(volume);

    const std::string before = FileBytes(image);
    // An access time older than the last change is one that even relatime updates on a read.
    const timespec longAgo[2] = {{946684800, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), longAgo, 0), 0);
    struct stat statusBefore {};
    ASSERT_EQ(::stat(image.c_str(), &statusBefore), 0);
    std::filesystem::create_symlink("sample.img", dir.path + "/" + kVolumeLinkName);
    EXPECT_EQ(RunBinaryIn(dir.path).exitCode, 0);
    struct stat statusAfter {};
    ASSERT_EQ(::stat(image.c_str(), &statusAfter), 0);
    EXPECT_EQ(FileBytes(image), before);
    EXPECT_EQ(statusAfter.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
    EXPECT_EQ(statusAfter.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    EXPECT_EQ(statusAfter.st_atim.tv_sec, statusBefore.st_atim.tv_sec);
}

}  // namespace
