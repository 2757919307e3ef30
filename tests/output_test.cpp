// A listing that cannot be written must not look complete: the run stops
// with status 3, and says why unless the pipe's reader has simply gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "synthetic_volume.h"

extern char** environ;

namespace {

// A stream that takes capacity bytes, then fails every write with ENOSPC.
struct FillingSink {
    size_t capacity;
    size_t taken = 0;
    int writesAfterFull = 0;
};

ssize_t FillingWrite(void* cookie, const char* /*data*/, size_t size)
{
    FillingSink& sink = *static_cast<FillingSink*>(cookie);
    if (sink.taken + size > sink.capacity) {
        ++sink.writesAfterFull;
        errno = ENOSPC;
        return -1;
    }
    sink.taken += size;
    return static_cast<ssize_t>(size);
}

TEST(ListingOutput, AWriteRefusedMidWalkStopsTheRun)
{
    TempDir dir;
    const std::string path = dir.path + "/sample.img";
    WriteFile(path, MakeSampleVolume().bytes);
    FillingSink sink{200};
    std::FILE* out = fopencookie(&sink, "w", {nullptr, FillingWrite, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    std::setvbuf(out, nullptr, _IOFBF, 64);

    testing::internal::CaptureStderr();
    RunEnding ending;
    const int status = RunRawtree(path.c_str(), out, &ending);
    const std::string said = testing::internal::GetCapturedStderr();
    std::fclose(out);

    EXPECT_EQ(status, 3);
    EXPECT_EQ(ending, RunEnding::OutputFailed);
    // The sample volume has no record 0, and no record that places the $MFT's units elsewhere.
    EXPECT_EQ(said,
              "rawtree: both copies of record 0, the $MFT's own, are unsound; no record found on the volume places the "
              "rest of the $MFT, which is read on from the boot sector's $MFT offset\n"
              "rawtree: cannot write the listing: No space left on device\n");
    // The first refused write was the last: the walk went no further.
    EXPECT_EQ(sink.writesAfterFull, 1);
}

struct Finished {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string standardError;
};

// Runs rawtree on the sample volume with standard output on outFd.
Finished RunWithOutputOn(int outFd, bool ignoreSigpipe)
{
    TempDir dir;
    WriteFile(dir.path + "/sample.img", MakeSampleVolume().bytes);
    std::filesystem::create_symlink("sample.img", dir.path + "/\\\\.\\H:");
    const std::string errPath = dir.path + "/stderr";
    const std::string command = "cd '" + dir.path + "' && exec '" RAWTREE_BINARY "' 2>'" + errPath + "'";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    // An ignored signal stays ignored across exec; the shell keeps it so too.
    struct sigaction previous {};
    struct sigaction wanted {};
    wanted.sa_handler = ignoreSigpipe ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &wanted, &previous);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    sigaction(SIGPIPE, &previous, nullptr);
    posix_spawn_file_actions_destroy(&actions);

    Finished finished;
    if (spawned != 0) return finished;
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
    std::ifstream err(errPath);
    std::stringstream text;
    text << err.rdbuf();
    finished.standardError = text.str();
    return finished;
}

TEST(ListingOutput, AFullDiskEndsTheRunWithStatusThree)
{
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    Finished run = RunWithOutputOn(full, false);
    ::close(full);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.standardError, "rawtree: cannot write the listing: No space left on device\n");
}

TEST(ListingOutput, APipeWhoseReaderHasGoneEndsQuietly)
{
    for (bool ignoreSigpipe : {false, true}) {
        SCOPED_TRACE(ignoreSigpipe ? "SIGPIPE ignored" : "SIGPIPE default");
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        Finished run = RunWithOutputOn(ends[1], ignoreSigpipe);
        ::close(ends[1]);
        if (ignoreSigpipe) {
            EXPECT_EQ(run.exitCode, 3);
        } else {
            EXPECT_EQ(run.signal, SIGPIPE);
        }
        EXPECT_EQ(run.standardError, "");
    }
}

}  // namespace
