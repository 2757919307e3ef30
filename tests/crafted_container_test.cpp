// Containers made by the real tools, then patched as someone who wants the
// examiner's tools to break would: each must cost bounded memory, never
// block, be read as its own tools read it, and say what happened. Each case
// runs rawtree in a child process of its own, under an address-space limit,
// and bounds that child's peak memory (getrusage through wait4), outside
// the sanitizers.
// RAWTREE_TESTED_BINARY, when set, names another build to run the cases on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "built_forms.h"
#include "form_disk.h"
#include "media/form_media.h"
#include "real_volume.h"

// The sanitizers reserve terabytes of address space for their shadow, and
// add their own memory to each run's: under them neither limit holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RAWTREE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RAWTREE_TEST_SANITIZED 1
#endif
#endif

namespace {

namespace fs = std::filesystem;

#ifdef RAWTREE_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDiskBytes = kFormDiskBytes;
// Each run's address space: past it, an allocation fails rather than the machine.
constexpr rlim_t kRunAddressSpace = rlim_t{4000} * kMiB;
constexpr int kRunSeconds = 60;

struct ChildRun {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1: it did not end in time
    uint64_t peakKiB = 0;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// rawtree run on image through \\.\H: in a folder of its own, in a child
// process: its output, its status and its own peak resident memory.
ChildRun RunRawtree(const std::string& image)
{
    const char* tested = std::getenv("RAWTREE_TESTED_BINARY");
    const std::string binary = tested != nullptr ? tested : RAWTREE_BINARY;
    TempDir dir;
    fs::create_symlink(fs::absolute(image), dir.path + "/\\\\.\\H:");
    const std::string out = dir.path + "/stdout", err = dir.path + "/stderr";
    const pid_t child = fork();
    if (child == 0) {
        const rlimit space{kRunAddressSpace, kRunAddressSpace};
        if (!kSanitized) setrlimit(RLIMIT_AS, &space);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || chdir(dir.path.c_str()) != 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ChildRun run;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    pid_t ended = 0;
    while ((ended = wait4(child, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else {
        run.exitCode = 128 + WTERMSIG(status);
    }
    run.peakKiB = static_cast<uint64_t>(usage.ru_maxrss);
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}

void PutBigEndian(const std::string& path, uint64_t offset, uint64_t value, int bytes)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string text(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) text[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(text.data(), bytes);
    ASSERT_TRUE(file.good()) << path;
}

uint64_t GetBigEndian(const std::string& text, size_t offset, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(text.at(offset + static_cast<size_t>(i)));
    return value;
}

// A qcow2 image whose L1 table claims entries (most of them empty, in a
// sparse stretch at the file's end) and a media size of 2^63: the entries it
// had are copied to the table's new place, so the image still reads.
void ClaimL1Entries(const std::string& path, uint64_t entries)
{
    const std::string header = ReadText(path).substr(0, 48);
    const uint64_t count = GetBigEndian(header, 36, 4), at = GetBigEndian(header, 40, 8);
    const std::string table = ReadText(path).substr(static_cast<size_t>(at), static_cast<size_t>(count * 8));
    const uint64_t cluster = uint64_t{1} << GetBigEndian(header, 20, 4);
    const uint64_t moved = (fs::file_size(path) + cluster - 1) / cluster * cluster;
    fs::resize_file(path, moved + entries * 8);
    PutBigEndian(path, 24, uint64_t{1} << 63, 8);
    PutBigEndian(path, 36, entries, 4);
    PutBigEndian(path, 40, moved, 8);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(moved));
    file.write(table.data(), static_cast<std::streamsize>(table.size()));
}

uint64_t GetLittleEndian(const std::string& text, size_t offset, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes; i-- > 0;) value = value << 8 | static_cast<uint8_t>(text.at(offset + static_cast<size_t>(i)));
    return value;
}

void PutLittleEndian(const std::string& path, uint64_t offset, uint64_t value, int bytes)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string text(static_cast<size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i) text[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(text.data(), bytes);
    ASSERT_TRUE(file.good()) << path;
}

// A monolithic sparse VMDK whose header claims a grain directory of entries
// (most of them empty, in a sparse stretch at the file's end): its capacity
// grown to match, the entries it had copied to the directory's new place.
void ClaimGrainDirectory(const std::string& path, uint64_t entries)
{
    const std::string header = ReadText(path).substr(0, 64);
    const uint64_t grain = GetLittleEndian(header, 20, 8), perTable = GetLittleEndian(header, 44, 4);
    const uint64_t capacity = GetLittleEndian(header, 12, 8), at = GetLittleEndian(header, 56, 8) * 512;
    const uint64_t had = (capacity + grain * perTable - 1) / (grain * perTable);
    const std::string directory = ReadText(path).substr(static_cast<size_t>(at), static_cast<size_t>(had * 4));
    const uint64_t moved = (fs::file_size(path) + 511) / 512 + 8;
    fs::resize_file(path, moved * 512 + entries * 4);
    PutLittleEndian(path, 12, entries * grain * perTable, 8);
    PutLittleEndian(path, 48, moved, 8);
    PutLittleEndian(path, 56, moved, 8);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(moved * 512));
    file.write(directory.data(), static_cast<std::streamsize>(directory.size()));
}

// A dynamic VHD whose block table claims entries (most of them empty, in a
// sparse stretch before the footer's copy at the file's end), its dynamic
// header's checksum made again.
void ClaimBlockTable(const std::string& path, uint64_t entries)
{
    const std::string image = ReadText(path);
    const uint64_t headerAt = GetBigEndian(image, 16, 8);
    std::string header = image.substr(static_cast<size_t>(headerAt), 1024);
    const uint64_t tableAt = GetBigEndian(header, 16, 8), had = GetBigEndian(header, 28, 4);
    const std::string table = image.substr(static_cast<size_t>(tableAt), static_cast<size_t>(had * 4));
    const std::string footer = image.substr(image.size() - 512);
    const uint64_t moved = (image.size() + 511) / 512 * 512;
    fs::resize_file(path, moved + entries * 4);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(moved));
    file.write(table.data(), static_cast<std::streamsize>(table.size()));
    file.seekp(0, std::ios::end);
    file.write(footer.data(), static_cast<std::streamsize>(footer.size()));
    file.close();
    PutBigEndian(path, headerAt + 16, moved, 8);
    PutBigEndian(path, headerAt + 28, entries, 4);
    PutBigEndian(path, headerAt + 36, 0, 4);
    header = ReadText(path).substr(static_cast<size_t>(headerAt), 1024);
    uint32_t sum = 0;
    for (const char c : header) sum += static_cast<uint8_t>(c);
    PutBigEndian(path, headerAt + 36, ~sum, 4);
}

// The 64 KiB unit of the form disk that holds its $MFT's records from 128
// on: read by the $MFT pass, and not the records the volume needs to open.
uint64_t MftUnit(const std::string& disk)
{
    const std::string boot = ReadText(disk).substr(kMiB, 512);
    const uint64_t clusterBytes = GetLittleEndian(boot, 11, 2) * GetLittleEndian(boot, 13, 1);
    return (kMiB + GetLittleEndian(boot, 0x30, 8) * clusterBytes + 128 * 1024) >> 16;
}

// Where a compressed qcow2 image's cluster (of 64 KiB) of the media keeps its
// deflated bytes: their offset in the file, from its L2 entry.
uint64_t CompressedClusterAt(const std::string& path, uint64_t cluster)
{
    const std::string image = ReadText(path);
    const uint64_t l1 = GetBigEndian(image, 40, 8), perTable = 65536 / 8;
    EXPECT_EQ(GetBigEndian(image, 20, 4), 16u) << path;
    const uint64_t table = GetBigEndian(image, static_cast<size_t>(l1 + cluster / perTable * 8), 8) & 0x00FFFFFFFFFFFE00;
    const uint64_t entry = GetBigEndian(image, static_cast<size_t>(table + cluster % perTable * 8), 8);
    EXPECT_NE(entry & (uint64_t{1} << 62), 0u) << "cluster " << cluster << " is not compressed";
    return entry & ((uint64_t{1} << 54) - 1);
}

// Where a stream-optimised VMDK's grain of the media has its marker: the
// grain's sector in the media and its bytes deflated, which follow it.
uint64_t GrainMarkerAt(const std::string& path, uint64_t grain)
{
    const std::string image = ReadText(path);
    const uint64_t perTable = GetLittleEndian(image, 44, 4), directory = GetLittleEndian(image, 56, 8) * 512;
    const uint64_t table = GetLittleEndian(image, static_cast<size_t>(directory + grain / perTable * 4), 4) * 512;
    return GetLittleEndian(image, static_cast<size_t>(table + grain % perTable * 4), 4) * 512;
}

void MakeSocket(const std::string& path)
{
    const int unix = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(unix, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    close(unix);  // the socket file stays
}

void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

void Must(const std::string& command) { Shell("(" + command + ") >/dev/null 2>&1"); }

std::string Qemu(const std::string& arguments) { return std::string(QEMU_IMG) + " " + arguments; }

// A chain of qcow2 images over base.qcow2, named c1.qcow2 (its child) to
// cDEPTH.qcow2, each made by qemu-img; patch is applied to each. The top.
std::string QcowChain(const std::string& dir, const std::string& disk, int depth,
                      const std::function<void(const std::string&)>& patch)
{
    Must(Qemu("convert -q -c -O qcow2 -o cluster_size=2M " + Quote(disk) + " " + Quote(dir + "/c0.qcow2")));
    for (int i = 1; i <= depth; ++i)
        Must("cd " + Quote(dir) + " && " +
             Qemu("create -q -f qcow2 -o cluster_size=2M -b c" + std::to_string(i - 1) + ".qcow2 -F qcow2 c" +
                  std::to_string(i) + ".qcow2"));
    for (int i = 0; i <= depth; ++i) patch(dir + "/c" + std::to_string(i) + ".qcow2");
    return dir + "/c" + std::to_string(depth) + ".qcow2";
}

struct CraftedCase {
    const char* name;
    bool built;  // this build reads the form
    // Makes the image in dir from the raw disk; returns the path \\.\H: leads to.
    std::function<std::string(const std::string& disk, const std::string& dir)> make;
    int exitCode;
    std::string errHas;  // a line standard error holds (@ is the case's folder), or empty
    bool listsAsRaw;     // standard output is the raw disk's listing
    uint64_t mostMiB;    // the run's peak resident memory at most
};

void PrintTo(const CraftedCase& crafted, std::ostream* out) { *out << crafted.name; }

std::string Affconvert(const std::string& disk, const std::string& out)
{
    Must(std::string(AFFCONVERT) + " -q -o " + Quote(out) + " " + Quote(disk));
    return out;
}

std::vector<CraftedCase> Cases()
{
    return {
        // The page size segment's argument set to 4 GiB: afflib took 16.8 GB.
        {"affPageSize", kAff,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = Affconvert(disk, dir + "/disk.aff");
             const size_t name = ReadText(image).find(std::string("pagesize"));
             EXPECT_NE(name, std::string::npos);
             PutBigEndian(image, name - 4, 0xFFFFFFFF, 4);
             return image;
         },
         2, "rawtree: the AFF image @/disk.aff has pages of 4,294,967,295 bytes, past the 64 MiB that rawtree reads\n",
         false, 64},
        // Pages of 1 MiB, page0's segment again at the end, named page1:
        // afflib reads the first page1, and so must rawtree (which then
        // leaves every page to afflib), not the copy (the MBR's page again).
        {"affPageNamedTwice", kAff,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = dir + "/disk.aff";
             Must(std::string(AFFCONVERT) + " -q -s1m -o " + Quote(image) + " " + Quote(disk));
             const std::string bytes = ReadText(image);
             const size_t at = bytes.find("page0") - 16;  // the segment's head
             EXPECT_EQ(bytes.substr(at, 8), std::string("AFF\0\0\0\0\5", 8));
             const uint64_t data = uint64_t{static_cast<uint8_t>(bytes[at + 8])} << 24 |
                                   uint64_t{static_cast<uint8_t>(bytes[at + 9])} << 16 |
                                   uint64_t{static_cast<uint8_t>(bytes[at + 10])} << 8 |
                                   static_cast<uint8_t>(bytes[at + 11]);
             std::string copy = bytes.substr(at, 16 + 5 + data + 8);
             copy[20] = '1';
             std::ofstream(image, std::ios::binary | std::ios::app) << copy;
             return image;
         },
         0, "rawtree: partition 1 of the disk's MBR, at byte 1,048,576: listing it\n", true, 512},
        // An L1 table of 2^24 empty entries: libqcow's copy of it and the
        // layout check's cost 200 MB in every reader.
        {"qcowL1Table", kQcow,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -c -O qcow2 -o cluster_size=2M " + Quote(disk) + " " + Quote(dir + "/l1.qcow2")));
             ClaimL1Entries(dir + "/l1.qcow2", uint64_t{1} << 24);
             return dir + "/l1.qcow2";
         },
         2, "rawtree: libqcow cannot open @/l1.qcow2: its L1 table of 16,777,216 entries is larger than qemu makes one (4,194,304 entries)\n",
         false, 64},
        // 33 parents deep, each with qemu's largest L1 table: the budget
        // for all images' tables refuses the chain.
        {"qcowL1Chain", kQcow,
         [](const std::string& disk, const std::string& dir) {
             return QcowChain(dir, disk, 33, [](const std::string& image) { ClaimL1Entries(image, uint64_t{1} << 22); });
         },
         2, "takes 32 MiB in each reader, past what the 256 MiB for the tables of all images open at once leaves\n",
         false, 512},
        // A grain directory of 2^24 entries: libvmdk kept 2.7 GB of it.
        {"vmdkGrainDirectory", kVmdk,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -O vmdk " + Quote(disk) + " " + Quote(dir + "/gd.vmdk")));
             ClaimGrainDirectory(dir + "/gd.vmdk", uint64_t{1} << 24);
             return dir + "/gd.vmdk";
         },
         2, "rawtree: libvmdk cannot open @/gd.vmdk: its grain directories of 16,777,216 entries take 3,072 MiB in each reader, past what the 256 MiB for the tables of all images open at once leaves\n",
         false, 64},
        // A block table of 2^28 entries: rawtree's own reader of dynamic
        // VHDs took 2.1 GB for it.
        {"vhdBlockTable", kVhdi,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -O vpc " + Quote(disk) + " " + Quote(dir + "/bat.vhd")));
             ClaimBlockTable(dir + "/bat.vhd", uint64_t{1} << 28);
             return dir + "/bat.vhd";
         },
         0, "rawtree: \\\\.\\H: is a VHD image (dynamic) of ", true, 64},
        // A compressed cluster of the $MFT whose deflated bytes start with a
        // block of a type deflate does not have: libqcow fails its read.
        {"qcowClusterDamaged", kQcow,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -c -O qcow2 " + Quote(disk) + " " + Quote(dir + "/c.qcow2")));
             PutBigEndian(dir + "/c.qcow2", CompressedClusterAt(dir + "/c.qcow2", MftUnit(disk)), ~uint64_t{0}, 8);
             return dir + "/c.qcow2";
         },
         0, "rawtree: 1 read of the qcow2 image failed (libqcow_file_read_buffer_at_offset: unable to read buffer.); the sectors read as bad sectors\n",
         false, 0},
        // A grain of the $MFT whose zlib stream's Adler-32 is wrong, one whose
        // stored bytes would run past the file's end, and one whose marker
        // names another grain: libvmdk fails the first two, and reads the
        // third where its table puts it.
        {"vmdkGrainChecksum", kVmdk,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = dir + "/s.vmdk";
             Must(Qemu("convert -q -O vmdk -o subformat=streamOptimized " + Quote(disk) + " " + Quote(image)));
             const uint64_t marker = GrainMarkerAt(image, MftUnit(disk));
             const uint64_t stored = GetLittleEndian(ReadText(image).substr(static_cast<size_t>(marker), 12), 8, 4);
             const uint64_t adler = marker + 12 + stored - 4;
             PutBigEndian(image, adler, GetBigEndian(ReadText(image), static_cast<size_t>(adler), 4) ^ 1, 4);
             return image;
         },
         0, "rawtree: 1 read of the VMDK image failed (libvmdk_handle_read_buffer_at_offset: unable to read buffer.); the sectors read as bad sectors\n",
         false, 0},
        // A grain whose marker claims stored bytes past the file's end.
        {"vmdkGrainPastTheEnd", kVmdk,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = dir + "/s.vmdk";
             Must(Qemu("convert -q -O vmdk -o subformat=streamOptimized " + Quote(disk) + " " + Quote(image)));
             PutLittleEndian(image, GrainMarkerAt(image, MftUnit(disk)) + 8, fs::file_size(image), 4);
             return image;
         },
         0, "rawtree: 1 read of the VMDK image failed (libvmdk_handle_read_buffer_at_offset: unable to read buffer.); the sectors read as bad sectors\n",
         false, 0},
        {"vmdkGrainMarker", kVmdk,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = dir + "/s.vmdk";
             Must(Qemu("convert -q -O vmdk -o subformat=streamOptimized " + Quote(disk) + " " + Quote(image)));
             const uint64_t marker = GrainMarkerAt(image, MftUnit(disk));
             PutLittleEndian(image, marker, (MftUnit(disk) + 1) * 128, 8);
             return image;
         },
         0, "rawtree: \\\\.\\H: is a VMDK image (stream-optimised) of 27,262,976 bytes\n", true, 0},
        // 33 parents deep, no loop.
        {"deepChain", kQcow,
         [](const std::string& disk, const std::string& dir) {
             return QcowChain(dir, disk, 33, [](const std::string&) {});
         },
         2, "rawtree: the parents of @/c33.qcow2 run deeper than 32: @/c1.qcow2, the 32nd, names @/c0.qcow2 as its parent\n",
         false, 0},
        // qemu-img create -b disk.raw -F raw: the usual way to boot evidence.
        {"qcowRawBase", kQcow,
         [](const std::string& disk, const std::string& dir) {
             fs::copy_file(disk, dir + "/base.raw");
             Must("cd " + Quote(dir) + " && " + Qemu("create -q -f qcow2 -b base.raw -F raw child.qcow2"));
             return dir + "/child.qcow2";
         },
         0, "rawtree: \\\\.\\H: is a qcow2 image (version 3, differing from base.raw) of 27,262,976 bytes\n", true, 0},
        // A backing file in another form is not taken for a raw one.
        {"qcowVmdkBase", kQcow,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -O vmdk " + Quote(disk) + " " + Quote(dir + "/base.vmdk")));
             Must("cd " + Quote(dir) + " && " + Qemu("create -q -f qcow2 -b base.vmdk -F vmdk child.qcow2"));
             return dir + "/child.qcow2";
         },
         2, "rawtree: libqcow cannot join base.vmdk as a parent: its backing file holds no qcow header, and the image says it is in vmdk form\n",
         false, 0},
        // An extent that starts at sector 1 of its file, as qemu-img reads it.
        {"vmdkFlatOffset", kVmdk,
         [](const std::string& disk, const std::string& dir) {
             Must("(head -c 512 /dev/zero; cat " + Quote(disk) + ") > " + Quote(dir + "/e.bin"));
             std::ofstream(dir + "/d.vmdk") << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                               "createType=\"monolithicFlat\"\n\n# Extent description\nRW "
                                            << kDiskBytes / 512 << " FLAT \"e.bin\" 1\n\n# The Disk Data Base\n#DDB\nddb.virtualHWVersion = \"4\"\n";
             return dir + "/d.vmdk";
         },
         0, "rawtree: \\\\.\\H: is a VMDK image (monolithic flat) of 27,262,976 bytes\n", true, 0},
        // affconvert -o disk.afm writes disk.000; a FIFO after it, or in its place.
        {"afmFifoAfterPiece", kAff,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = Affconvert(disk, dir + "/disk.afm");
             MakeFifo(dir + "/disk.001");
             return image;
         },
         2, "rawtree: the AFM's raw piece @/disk.001 is a FIFO or a socket, which cannot be read at offsets\n", false, 0},
        {"afmFifoPiece", kAff,
         [](const std::string& disk, const std::string& dir) {
             const std::string image = Affconvert(disk, dir + "/disk.afm");
             fs::remove(dir + "/disk.000");
             MakeFifo(dir + "/disk.000");
             return image;
         },
         2, "rawtree: the AFM's raw piece @/disk.000 is a FIFO or a socket, which cannot be read at offsets\n", false, 0},
        {"splitFifoPiece", true,
         [](const std::string& disk, const std::string& dir) {
             Must("split -b 13M " + Quote(disk) + " " + Quote(dir + "/disk.") + " --numeric-suffixes=1 -a 3");
             fs::remove(dir + "/disk.002");
             MakeFifo(dir + "/disk.002");
             return dir + "/disk.001";
         },
         2, "rawtree: the split image's piece @/disk.002 is a FIFO or a socket, which cannot be read at offsets\n", false,
         0},
        // Pieces of 4 EiB, sparse, in a file system that holds them: the
        // total wrapped at 2^64.
        {"splitTotal", true,
         [](const std::string&, const std::string& dir) {
             for (const char* piece : {"/disk.001", "/disk.002", "/disk.003", "/disk.004"})
                 Must("truncate -s 4E " + Quote(dir + piece));
             Must("truncate -s 1024 " + Quote(dir + "/disk.005"));
             return dir + "/disk.001";
         },
         2, "rawtree: the split image's pieces disk.001 to disk.003 hold more than 2^63 bytes, more than any disk; it is not read\n",
         false, 0},
        {"socketVolume", true,
         [](const std::string&, const std::string& dir) {
             MakeSocket(dir + "/s");
             return dir + "/s";
         },
         1, "is a FIFO or a socket, which cannot be read at offsets;", false, 0},
        {"socketParent", kQcow,
         [](const std::string& disk, const std::string& dir) {
             Must(Qemu("convert -q -O qcow2 " + Quote(disk) + " " + Quote(dir + "/base.qcow2")));
             Must("cd " + Quote(dir) + " && " + Qemu("create -q -f qcow2 -b base.qcow2 -F qcow2 child.qcow2"));
             fs::remove(dir + "/base.qcow2");
             MakeSocket(dir + "/base.qcow2");
             return dir + "/child.qcow2";
         },
         2, "rawtree: the parent image base.qcow2 of @/child.qcow2 is a FIFO or a socket, which cannot be read at offsets: it is looked for beside it, as @/base.qcow2\n",
         false, 0},
        // A parent linked in from elsewhere is read, and named once.
        {"linkedParent", kQcow,
         [](const std::string& disk, const std::string& dir) {
             fs::create_directory(dir + "/elsewhere");
             fs::create_directory(dir + "/case");
             Must(Qemu("convert -q -O qcow2 " + Quote(disk) + " " + Quote(dir + "/elsewhere/base.qcow2")));
             fs::create_symlink(dir + "/elsewhere/base.qcow2", dir + "/case/base.qcow2");
             Must("cd " + Quote(dir + "/case") + " && " + Qemu("create -q -f qcow2 -b base.qcow2 -F qcow2 child.qcow2"));
             return dir + "/case/child.qcow2";
         },
         0, "rawtree: the parent image base.qcow2 of @/case/child.qcow2, @/case/base.qcow2, is a link to @/elsewhere/base.qcow2, outside its folder; it is read from there\n",
         true, 0},
        {"linkedPiece", true,
         [](const std::string& disk, const std::string& dir) {
             fs::create_directory(dir + "/elsewhere");
             Must("split -b 13M " + Quote(disk) + " " + Quote(dir + "/disk.") + " --numeric-suffixes=1 -a 3");
             fs::rename(dir + "/disk.002", dir + "/elsewhere/disk.002");
             fs::create_symlink(dir + "/elsewhere/disk.002", dir + "/disk.002");
             return dir + "/disk.001";
         },
         0, "rawtree: the split image's piece, @/disk.002, is a link to @/elsewhere/disk.002, outside its folder; it is read from there\n",
         true, 0},
    };
}

std::string Replaced(std::string text, const std::string& mark, const std::string& by)
{
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += by.size()) text.replace(at, mark.size(), by);
    return text;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
    return count;
}

class CraftedContainer : public testing::TestWithParam<CraftedCase> {
protected:
    static void SetUpTestSuite()
    {
        work_ = new TempDir;
        ASSERT_NO_FATAL_FAILURE(BuildFormDisk(work_->path, disk_));
        raw_ = new ChildRun(RunRawtree(disk_));
        ASSERT_EQ(raw_->exitCode, 0) << raw_->err;
    }
    static void TearDownTestSuite()
    {
        delete raw_;
        delete work_;
        raw_ = nullptr;
        work_ = nullptr;
    }

    static TempDir* work_;
    static std::string disk_;
    static ChildRun* raw_;
};

TempDir* CraftedContainer::work_ = nullptr;
std::string CraftedContainer::disk_;
ChildRun* CraftedContainer::raw_ = nullptr;

TEST_P(CraftedContainer, CostsBoundedMemoryNeverBlocksAndSaysWhatHappened)
{
    const CraftedCase& crafted = GetParam();
    if (!crafted.built) GTEST_SKIP() << "this build does not read the form";
    // The split total needs a file system that holds files of 4 EiB: tmpfs does.
    const bool huge = std::string(crafted.name) == "splitTotal";
    if (huge && !fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::string dir;
    TempDir disk;
    if (huge) {
        char name[] = "/dev/shm/rawtree-crafted-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    } else {
        dir = fs::canonical(disk.path).string();
    }
    const std::string image = crafted.make(disk_, dir);
    const ChildRun run = RunRawtree(image);
    if (huge) fs::remove_all(dir);
    ASSERT_NE(run.exitCode, -1) << "it did not end in " << kRunSeconds << " s; standard error:\n" << run.err;
    EXPECT_EQ(run.exitCode, crafted.exitCode) << run.err;
    const std::string line = Replaced(crafted.errHas, "@", dir);
    EXPECT_EQ(Count(run.err, line), 1u) << "standard error:\n" << run.err << "wanted once:\n" << line;
    if (crafted.listsAsRaw) {
        EXPECT_TRUE(run.out == raw_->out) << FirstDifference(run.out, raw_->out);
    }
    if (crafted.mostMiB > 0 && !kSanitized) {
        EXPECT_LE(run.peakKiB, crafted.mostMiB * 1024) << "peak resident memory";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedContainer, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CraftedCase>& info) { return std::string(info.param.name); });

}  // namespace
