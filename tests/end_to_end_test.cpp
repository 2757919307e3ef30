// The built binary, run as a user runs it: in a directory holding the volume
// link under its fixed name.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "built_forms.h"
#include "media/volume.h"
#include "synthetic_volume.h"

namespace {

std::string FileBytesOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const kVolumeLinkName = "\\\\.\\H:";

CommandResult RunBinaryIn(const std::string& directory)
{
    return RunCommand("cd '" + directory + "' && '" RAWTREE_BINARY "'");
}

struct BinaryRun {
    std::string out;
    std::string err;
    int status;
};

// prefix runs the binary, for instance as another user.
BinaryRun RunWithErrorsIn(const std::string& directory, const std::string& prefix = "")
{
    const std::string errors = directory + "/stderr.txt";
    CommandResult run = RunCommand("cd '" + directory + "' && " + prefix + "'" RAWTREE_BINARY "' 2>'" + errors + "'");
    BinaryRun result{run.output, FileBytesOf(errors), run.exitCode};
    std::filesystem::remove(errors);
    return result;
}

const std::string kBanner = "rawtree: NTFS directory tree from raw sectors\n";
const std::string kAimTheLink =
    "make it a link to the image or device to list (THE VOLUME in rawtree(1) tells how)\n";

TEST(EndToEnd, MissingVolumeReportsTheOpenFailure)
{
    TempDir noLink;
    TempDir danglingLink;
    std::filesystem::create_symlink(danglingLink.path + "/absent.img", danglingLink.path + "/" + kVolumeLinkName);
    const std::string said[] = {
        "rawtree: there is no \\\\.\\H: in the working directory: off Windows it is the file of that name; " +
            kAimTheLink,
        "rawtree: \\\\.\\H: (a link to " + danglingLink.path + "/absent.img) leads to no file; " + kAimTheLink};
    int i = 0;
    for (const TempDir* dir : {&noLink, &danglingLink}) {
        const BinaryRun run = RunWithErrorsIn(dir->path);
        EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is 2\n");
        EXPECT_EQ(run.err, said[i++]);
        EXPECT_EQ(run.status, 1);
    }
}

// A link's target is outside text too: quoted on one line, in the notation.
TEST(EndToEnd, ALinkTargetIsQuotedInTheNotation)
{
    TempDir dir;
    std::filesystem::create_symlink("absent\n\x1b[2J\xE2\x80\xAE\\.img", dir.path + "/" + kVolumeLinkName);
    const BinaryRun run = RunWithErrorsIn(dir.path);
    EXPECT_EQ(run.err, "rawtree: \\\\.\\H: (a link to absent\\x0a\\x1b[2J\\u202e\\\\.img) leads to no file; " +
                           kAimTheLink);
    EXPECT_EQ(run.status, 1);
}

TEST(EndToEnd, ADirectoryIsNoVolume)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path + "/" + kVolumeLinkName);
    const BinaryRun run = RunWithErrorsIn(dir.path);
    EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is 21\n");
    EXPECT_EQ(run.err, "rawtree: \\\\.\\H: is a directory; " + kAimTheLink);
    EXPECT_EQ(run.status, 1);
}

// A FIFO's open waits for a writer: rawtree must refuse it at once, as it is
// or behind the link, and not wait (timeout ends a run that does, status 124).
TEST(EndToEnd, AFifoIsRefusedWithoutWaiting)
{
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
        TempDir dir;
        const std::string fifo = dir.path + "/" + (linked ? "pipe" : kVolumeLinkName);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        if (linked) std::filesystem::create_symlink("pipe", dir.path + "/" + kVolumeLinkName);
        const BinaryRun run = RunWithErrorsIn(dir.path, "timeout 20 ");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is " + std::to_string(ESPIPE) + "\n");
        EXPECT_EQ(run.err, std::string("rawtree: \\\\.\\H: ") + (linked ? "(a link to pipe) " : "") +
                               "is a FIFO or a socket, which cannot be read at offsets; " + kAimTheLink);
    }
}

TEST(EndToEnd, AnUnreadableImageSaysThatReadAccessIsNeeded)
{
    // Root reads any file whatever its mode, so as root the binary runs as
    // nobody, in a directory that nobody may enter.
    TempDir dir;
    WriteFile(dir.path + "/sample.img", MakeSampleVolume().bytes);
    std::filesystem::create_symlink("sample.img", dir.path + "/" + kVolumeLinkName);
    std::filesystem::permissions(dir.path + "/sample.img", std::filesystem::perms::none);
    std::string prefix;
    if (::geteuid() == 0) {
        std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    const BinaryRun run = RunWithErrorsIn(dir.path, prefix);
    EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is 13\n");
    EXPECT_EQ(run.err, "rawtree: no permission to read \\\\.\\H: (a link to sample.img); rawtree needs read "
                       "access to the image or device (for a disk, usually root or membership of its group, often "
                       "disk)\n");
    EXPECT_EQ(run.status, 1);
}

// An image that starts with header and is zero after it, up to 4 KiB.
BinaryRun ListHeader(const std::string& header)
{
    TempDir dir;
    Bytes bytes(4096);
    std::memcpy(bytes.data(), header.data(), header.size());
    WriteFile(dir.path + "/image", bytes);
    std::filesystem::create_symlink("image", dir.path + "/" + kVolumeLinkName);
    return RunWithErrorsIn(dir.path);
}

// What a first sector with no NTFS fields prints: the OEM text up to the
// first zero, a $MFT at 0 and a root record that is not one.
std::string NothingFound(const std::string& oem)
{
    return kBanner + oem + "\nThe First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0x00000000\n" +
           "invalid file record!\n";
}

// A build that reads EWF images opens it through libewf, and says which
// segment fails; one without names it and how to expose its raw image.
TEST(EndToEnd, AnEwfFileIsNamedWithHowToExposeItsRawImage)
{
    const BinaryRun run = ListHeader(std::string("EVF\x09\x0D\x0A\xFF\x00\x01\x01\x00\x00\x00", 13));
#ifdef RAWTREE_EWF
    EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is 5\n");
    EXPECT_NE(run.err.find("is truncated or damaged: its sections end early\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.status, 2);
#else
    EXPECT_EQ(run.out, NothingFound("\\x09\\x0d\\x0a\xFF"));
    EXPECT_EQ(run.err, "rawtree: \\\\.\\H: is an EWF (E01) evidence file, not a raw image; ewfmount (from "
                       "ewf-tools) shows the raw image inside it as the file ewf1; rawtree built with libewf "
                       "(Debian: libewf-dev) reads it directly\n");
    EXPECT_EQ(run.status, 2);
#endif
}

// A container's header alone, the rest zeros. A build that reads the form
// hands it to its library, which refuses it in one line (exit status 2, as
// nothing is listed); one without names the form and the package that adds it.
struct ContainerHeader {
    const char* name;
    std::string header;
    bool read;              // this build has the form's library
    const char* refusal;    // how the library's line starts
    const char* oem;        // what the walk prints as the OEM text without it, in the notation
    std::string hint;       // the line without it
};

void PrintTo(const ContainerHeader& form, std::ostream* out) { *out << form.name; }

class ContainerHeaders : public testing::TestWithParam<ContainerHeader> {};

TEST_P(ContainerHeaders, AreReadOrNamedWithThePackageThatReadsThem)
{
    const ContainerHeader& form = GetParam();
    const BinaryRun run = ListHeader(form.header);
    if (form.read) {
        EXPECT_EQ(run.out, kBanner + "Open Disk Error!  error code is 5\n");
        EXPECT_EQ(run.err.rfind(std::string("rawtree: ") + form.refusal, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.status, 2);
    } else {
        EXPECT_EQ(run.out, NothingFound(form.oem));
        EXPECT_EQ(run.err, "rawtree: \\\\.\\H: is " + form.hint + "\n");
        EXPECT_EQ(run.status, 2);
    }
}


const char* const kQemuRecipe =
    ", not a raw image; qemu-img convert -O raw (from qemu-utils) copies the raw image out of it, and qemu-nbd "
    "shows it as a device; rawtree built with ";

INSTANTIATE_TEST_SUITE_P(
    Forms, ContainerHeaders,
    testing::Values(
        // Magic, version 3, no backing file, clusters of 2^16 bytes.
        ContainerHeader{"qcow2", std::string("QFI\xFB\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10", 24), kQcow,
                        "libqcow cannot open ", "\xFB",
                        (std::string("a qcow2 image") + kQemuRecipe + "libqcow (Debian: libqcow-dev) reads it directly")
},
        ContainerHeader{"vmdk", std::string("KDMV\x01\0\0\0", 8), kVmdk, "libvmdk cannot open ", "V\\x01",
                        (std::string("a VMDK image") + kQemuRecipe + "libvmdk (Debian: libvmdk-dev) reads it directly")
},
        ContainerHeader{"vhd", "conectix", kVhdi, "libvhdi cannot open ", "ectix",
                        (std::string("a VHD image") + kQemuRecipe + "libvhdi (Debian: libvhdi-dev) reads it directly")
},
        ContainerHeader{"vhdx", "vhdxfile", kVhdi, "libvhdi cannot open ", "xfile",
                        (std::string("a VHDX image") + kQemuRecipe + "libvhdi (Debian: libvhdi-dev) reads it directly")
},
        ContainerHeader{"aff", std::string("AFF10\r\n\0", 8), kAff, "afflib cannot open the AFF image ", "10\\x0d\\x0a",
                        "an AFF image, not a raw image; affuse (from afflib-tools) shows the raw image inside it; "
                        "rawtree built with afflib (Debian: libafflib-dev) reads it directly"}),
    [](const testing::TestParamInfo<ContainerHeader>& info) { return info.param.name; });

// The forms' libraries are loaded at an image of their form: linked, they
// and what they bring would be resident in every run (1 MiB, and 6.5 MiB
// more with afflib's).
TEST(EndToEnd, TheBinaryNeedsNoImageFormsLibrary)
{
    std::FILE* dynamic = ::popen("readelf -d --wide " RAWTREE_BINARY " 2>/dev/null", "r");
    ASSERT_NE(dynamic, nullptr);
    std::string needed;
    char line[512];
    while (std::fgets(line, sizeof line, dynamic) != nullptr)
        if (std::strstr(line, "(NEEDED)") != nullptr) needed += line;
    if (::pclose(dynamic) != 0 || needed.empty()) GTEST_SKIP() << "readelf (binutils) cannot read the binary";
    for (const char* library : {"libewf", "libvmdk", "libvhdi", "libqcow", "libbfio", "libafflib"})
        EXPECT_EQ(needed.find(std::string("[") + library + "."), std::string::npos) << needed;
}

TEST(EndToEnd, AnEmptyImageIsSaidToBeEmpty)
{
    TempDir dir;
    WriteFile(dir.path + "/image", Bytes());
    std::filesystem::create_symlink("image", dir.path + "/" + kVolumeLinkName);
    const BinaryRun run = RunWithErrorsIn(dir.path);
    EXPECT_EQ(run.out, NothingFound(""));
    EXPECT_EQ(run.err, "rawtree: \\\\.\\H: is empty\n");
    EXPECT_EQ(run.status, 2);
}

TEST(EndToEnd, AFirstSectorOfNoKnownKindIsSaidToBeNoNtfsBootSector)
{
    const BinaryRun run = ListHeader("");
    EXPECT_EQ(run.out, NothingFound(""));
    EXPECT_EQ(run.err, "rawtree: the first sector of \\\\.\\H: is not an NTFS boot sector\n");
    EXPECT_EQ(run.status, 2);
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
