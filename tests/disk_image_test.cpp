// Whole-disk images, partitioned by sfdisk, sgdisk and fdisk as an examiner's
// disks are, with builder volumes copied into their partitions: each disk
// lists as the concatenation of its NTFS partitions' listings after one
// banner, and says on standard error what it does with each partition.
// Also the Debian forensics sample disk, and images that hold no NTFS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "media/platform/visible_text.h"
#include "real_volume.h"

namespace {

const std::string kBanner = "rawtree: NTFS directory tree from raw sectors\n";
// What a first sector that is no NTFS boot sector (an MBR, another file
// system's) lists as: a $MFT at cluster 0 that holds no record.
const std::string kNoVolumeListing =
    kBanner + "\nThe First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0x00000000\ninvalid file record!\n";
constexpr uint64_t kMiB = uint64_t{1} << 20;

// The listing of a volume on its own, without the banner.
std::string ListingBody(const std::string& volume)
{
    const CommandResult run = ListThrough(volume);
    EXPECT_EQ(run.exitCode, 0) << volume;
    EXPECT_EQ(run.output.compare(0, kBanner.size(), kBanner), 0) << volume;
    // The checks above do not stop the function, and substr throws when it starts past the end, so
    // the start is capped at the length of a short output.
    return run.output.substr(std::min(kBanner.size(), run.output.size()));
}

// Copies the file into the disk at byte offset, keeping both sparse.
void CopyInto(const std::string& disk, const std::string& file, uint64_t offset)
{
    // seek_bytes makes the offset count bytes although blocks are 1 MiB, and notrunc keeps the
    // disk behind the copy. With sparse, blocks of zeros are skipped instead of written, so the
    // target range has to be empty beforehand: old data there would show through.
    Shell("dd if=" + Quote(file) + " of=" + Quote(disk) + " bs=1M oflag=seek_bytes seek=" + std::to_string(offset) +
        " conv=notrunc,sparse status=none");
}

void WriteBytes(const std::string& path, uint64_t offset, const Bytes& bytes)
{
    // Opening for both reading and writing keeps the file's contents; opening for output alone
    // would empty it.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path, uint64_t offset, size_t size)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(size);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

// The partitions' first sectors, as sfdisk reads the disk back.
std::vector<uint64_t> PartitionStarts(const std::string& disk)
{
    // Reads the table back from the disk, so a test can check that the tool put the partitions
    // where its byte offsets assume. An extended partition is in the result too, next to the
    // logical ones inside it.
    const CommandResult dump = RunCommand(SFDISK " --dump " + Quote(disk));
    std::vector<uint64_t> starts;
    const std::regex start("start= *([0-9]+)");
    for (const std::string& line : Lines(dump.output)) {
        std::smatch match;
        if (std::regex_search(line, match, start)) starts.push_back(std::stoull(match[1]));
    }
    return starts;
}

std::string ListingLine(const char* scheme, unsigned number, uint64_t byte)
{
    return "rawtree: partition " + std::to_string(number) + " of the disk's " + scheme + ", at byte " +
           GroupedNumber(byte) + ": listing it\n";
}

// Builder volumes and other file systems, made once for every test.
class DiskImages : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The volumes are only read afterwards, so the
    // tests can share them.
    static void SetUpTestSuite()
    {
        // Comes first because Path builds on it.
        work_ = new TempDir;
        const struct {
            const char* name;
            // The 32 MiB volumes are 65536 sectors of 512 bytes, exactly the size of the
            // partitions they are copied into; the 64 MiB ones fill those of the disk with
            // 4096-byte sectors.
            VolumeRecipe recipe;
        } volumes[] = {
            {"mixed", {32, 4096, 512, "mixed 1", true}},
            {"demo", {32, 4096, 512, "demo", true}},
            {"mixed2", {32, 4096, 512, "mixed 2", true}},
            {"mixed-4k", {64, 4096, 4096, "mixed 1", true}},
            {"demo-4k", {64, 4096, 4096, "demo", true}},
        };
        for (const auto& volume : volumes) {
            const std::string image = Path(volume.name);
            const CommandResult built = BuildVolume(image, volume.recipe);
            ASSERT_EQ(built.exitCode, 0) << built.output;
            // Lists the volume on its own first, so a disk's listing is measured against the same
            // program's result without partitions.
            bodies_[volume.name] = ListingBody(image);
        }
        // 8 MiB and 32 MiB are 16384 and 65536 sectors, the sizes of the partitions that take
        // these file systems.
        Shell("truncate -s 8M " + Quote(Path("fat")) + " && " MKFS_FAT " " + Quote(Path("fat")));
        Shell("truncate -s 32M " + Quote(Path("ext4")) + " && " MKFS_EXT4 " -q -F " + Quote(Path("ext4")));
    }
    static void TearDownTestSuite()
    {
        delete work_;
        work_ = nullptr;
    }
    static std::string Path(const std::string& name) { return work_->path + "/" + name + ".img"; }
    // A name that was never built gives an empty body, because operator[] adds the missing entry.
    static const std::string& Body(const std::string& name) { return bodies_[name]; }

    // The MBR disk: FAT in partition 1, NTFS in 2, and an extended partition
    // whose logical partitions 5 and 6 hold NTFS.
    static std::string MakeMbrDisk()
    {
        const std::string disk = Path("mbr-disk");
        Shell("rm -f " + Quote(disk) + " && truncate -s 110M " + Quote(disk) +
            " && printf 'label: dos\\nunit: sectors\\nstart=2048, size=16384, type=c\\n"
            "start=18432, size=65536, type=7\\nstart=83968, size=135168, type=5\\n"
            "start=86016, size=65536, type=7\\nstart=153600, size=65536, type=7\\n' | " SFDISK " -q " +
            Quote(disk));
        EXPECT_EQ(PartitionStarts(disk), (std::vector<uint64_t>{2048, 18432, 83968, 86016, 153600}));
        CopyInto(disk, Path("fat"), 2048 * kSectorBytes);
        CopyInto(disk, Path("mixed"), 18432 * kSectorBytes);
        CopyInto(disk, Path("demo"), 86016 * kSectorBytes);
        CopyInto(disk, Path("mixed2"), 153600 * kSectorBytes);
        return disk;
    }
    static std::string MbrListing() { return kBanner + Body("mixed") + Body("demo") + Body("mixed2"); }
    static std::string MbrErrors()
    {
        return "rawtree: partition 1 of the disk's MBR, at byte 1,048,576: type 0x0c (FAT32 LBA), a FAT file system, "
               "not NTFS; passed over\n" +
               ListingLine("MBR", 2, 18432 * kSectorBytes) + ListingLine("MBR", 5, 86016 * kSectorBytes) +
               ListingLine("MBR", 6, 153600 * kSectorBytes);
    }

    // The GPT disk: an EFI system partition holding FAT, a Microsoft reserved
    // partition, and two NTFS ones.
    static std::string MakeGptDisk()
    {
        const std::string disk = Path("gpt-disk");
        Shell("rm -f " + Quote(disk) + " && truncate -s 96M " + Quote(disk) + " && " SGDISK
              " -o -n 1:2048:18431 -t 1:ef00 -n 2:18432:51199 -t 2:0c01 -n 3:51200:116735 -t 3:0700"
              " -n 4:116736:182271 -t 4:0700 " +
              Quote(disk) + " > /dev/null");
        CopyInto(disk, Path("fat"), 2048 * kSectorBytes);
        CopyInto(disk, Path("demo"), 51200 * kSectorBytes);
        CopyInto(disk, Path("mixed"), 116736 * kSectorBytes);
        return disk;
    }
    static std::string GptErrors()
    {
        return "rawtree: partition 1 of the disk's GPT, at byte 1,048,576: EFI system, a FAT file system, not NTFS; "
               "passed over\n"
               "rawtree: partition 2 of the disk's GPT, at byte 9,437,184: Microsoft reserved, not NTFS; passed over\n" +
               ListingLine("GPT", 3, 51200 * kSectorBytes) + ListingLine("GPT", 4, 116736 * kSectorBytes);
    }

    static TempDir* work_;
    // Listings without banner, under the same names that Path takes.
    static std::map<std::string, std::string> bodies_;
};

TempDir* DiskImages::work_ = nullptr;
std::map<std::string, std::string> DiskImages::bodies_;

TEST_F(DiskImages, AnMbrDiskListsItsPrimaryAndLogicalNtfsPartitions)
{
    const Listing listing = ListWithErrors(MakeMbrDisk());
    // Compares with == and reports only the first difference, where EXPECT_EQ would print both
    // listings in full.
    EXPECT_TRUE(listing.out == MbrListing()) << FirstDifference(listing.out, MbrListing());
    EXPECT_EQ(listing.err, MbrErrors());
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, AnEbrChainThatLoopsEnds)
{
    const std::string disk = MakeMbrDisk();
    // The first EBR, at the extended partition's first sector, links to the
    // second; make the second link back to the first.
    const uint64_t firstEbr = 83968 * kSectorBytes;
    const Bytes link = ReadBytes(disk, firstEbr + 0x1CE, 16);
    const uint64_t secondEbr = firstEbr + LoadU32(Span(link), 8) * kSectorBytes;
    ASSERT_EQ(secondEbr, 151552 * kSectorBytes);
    Bytes back(16);
    back[4] = 0x05;
    back[12] = 0x01;  // a count of 1; its first sector 0 is the extended partition's, the first EBR
    WriteBytes(disk, secondEbr + 0x1CE, back);
    const Listing listing = ListWithErrors(disk);
    EXPECT_TRUE(listing.out == MbrListing()) << FirstDifference(listing.out, MbrListing());
    EXPECT_EQ(listing.err, "rawtree: the disk's MBR: its chain of extended boot records loops back to the one at byte " +
                               GroupedNumber(firstEbr) + "; the chain ends there\n" + MbrErrors());
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, AGptDiskListsItsNtfsPartitions)
{
    const Listing listing = ListWithErrors(MakeGptDisk());
    const std::string expected = kBanner + Body("demo") + Body("mixed");
    EXPECT_TRUE(listing.out == expected) << FirstDifference(listing.out, expected);
    EXPECT_EQ(listing.err, GptErrors());
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, AGptWhosePrimaryHeaderIsZeroedIsReadFromItsBackup)
{
    const std::string disk = MakeGptDisk();
    WriteBytes(disk, kSectorBytes, Bytes(kSectorBytes));
    const Listing listing = ListWithErrors(disk);
    const std::string expected = kBanner + Body("demo") + Body("mixed");
    EXPECT_TRUE(listing.out == expected) << FirstDifference(listing.out, expected);
    EXPECT_EQ(listing.err, "rawtree: the disk's GPT: its primary header is damaged; using the backup header at byte " +
                               GroupedNumber(96 * kMiB - kSectorBytes) + "\n" + GptErrors());
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, APartitionWhoseBootSectorIsZeroedIsListedFromTheBackupAtItsEnd)
{
    const std::string disk = MakeGptDisk();
    WriteBytes(disk, 51200 * kSectorBytes, Bytes(kSectorBytes));
    const Listing listing = ListWithErrors(disk);
    const std::string expected = kBanner + Body("demo") + Body("mixed");
    EXPECT_TRUE(listing.out == expected) << FirstDifference(listing.out, expected);
    // The backup lies at the volume's own size, counted from the partition's first byte.
    const std::string errors = GptErrors();
    const std::string third = ListingLine("GPT", 3, 51200 * kSectorBytes);
    EXPECT_EQ(listing.err, errors.substr(0, errors.find(third) + third.size()) +
                               "rawtree: the boot sector is damaged; using its backup at byte " +
                               GroupedNumber(32 * kMiB - kSectorBytes) + "\n" +
                               ListingLine("GPT", 4, 116736 * kSectorBytes));
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, AGptOnFourKiBSectors)
{
    // fdisk -b sets the logical sector size that sfdisk and sgdisk take from the device.
    const std::string disk = Path("gpt-4k-disk");
    // Two partitions of 64 MiB, from sector 256 (1 MiB) on, typed Microsoft basic data.
    Shell("rm -f " + Quote(disk) + " && truncate -s 144M " + Quote(disk) +
        " && printf 'g\\nn\\n1\\n256\\n+64M\\nt\\n11\\nn\\n2\\n\\n+64M\\nt\\n2\\n11\\nw\\n' | " FDISK " -b 4096 " +
        Quote(disk) + " > /dev/null");
    // 64 MiB are 64 * 256 = 16384 sectors of 4096 bytes. The script leaves the second partition's
    // start to fdisk, which puts it right behind the first: sector 16640, or byte 68157440.
    const uint64_t second = (256 + 64 * 256) * 4096;
    CopyInto(disk, Path("mixed-4k"), 256 * 4096);
    CopyInto(disk, Path("demo-4k"), second);
    const Listing listing = ListWithErrors(disk);
    const std::string expected = kBanner + Body("mixed-4k") + Body("demo-4k");
    EXPECT_TRUE(listing.out == expected) << FirstDifference(listing.out, expected);
    // Partition starts have to be multiplied by 4096 here; taking the sectors as 512 bytes would
    // give an eighth of these offsets.
    EXPECT_EQ(listing.err, ListingLine("GPT", 1, 256 * 4096) + ListingLine("GPT", 2, second));
    EXPECT_EQ(listing.exitCode, 0);
}

TEST_F(DiskImages, TheForensicsSampleDiskListsAsItsPartitionAlone)
{
    // Debian's forensics-samples-ntfs: an MBR and one NTFS partition at sector 2048.
    ASSERT_TRUE(std::filesystem::exists(FORENSICS_SAMPLE)) << "install forensics-samples-ntfs";
    const std::string disk = Path("forensics-sample");
    const std::string partition = Path("forensics-sample-partition");
    Shell(XZ " -dc " FORENSICS_SAMPLE " > " + Quote(disk));
    // The dd below skips a fixed 2048 sectors, which is right only if the one partition starts
    // there.
    ASSERT_EQ(PartitionStarts(disk), std::vector<uint64_t>{2048});
    // Copies from the partition's start to the end of the disk, so the partition can be listed as
    // a volume of its own.
    Shell("dd if=" + Quote(disk) + " of=" + Quote(partition) + " bs=512 skip=2048 status=none");
    const Listing listing = ListWithErrors(disk);
    const std::string expected = kBanner + ListingBody(partition);
    EXPECT_TRUE(listing.out == expected) << FirstDifference(listing.out, expected);
    // Guards against an equality that means little, such as two listings that both break off after
    // a few lines.
    EXPECT_GT(Lines(listing.out).size(), 20u);
    EXPECT_EQ(listing.err, ListingLine("MBR", 1, 2048 * kSectorBytes));
    EXPECT_EQ(listing.exitCode, 0);
}

// The issue's own case: the sample disk with its first sector zeroed.
TEST_F(DiskImages, TheForensicsSampleDiskWithItsMbrZeroedListsAsBefore)
{
    ASSERT_TRUE(std::filesystem::exists(FORENSICS_SAMPLE)) << "install forensics-samples-ntfs";
    const std::string disk = Path("forensics-sample-zeroed");
    Shell(XZ " -dc " FORENSICS_SAMPLE " > " + Quote(disk));
    const Listing intact = ListWithErrors(disk);
    WriteBytes(disk, 0, Bytes(kSectorBytes));
    const Listing listing = ListWithErrors(disk);
    EXPECT_TRUE(listing.out == intact.out) << FirstDifference(listing.out, intact.out);
    EXPECT_EQ(listing.err, "rawtree: no partition table was found; searching the disk found 1 NTFS volume: at byte "
                           "1,048,576, of 51,380,224 bytes\nrawtree: NTFS volume 1 found, at byte 1,048,576: listing "
                           "it\n");
    EXPECT_EQ(listing.exitCode, 0);
}

// A disk whose MBR holds a FAT partition at sector 2048 and an ext2/3/4 one
// at 18432: its MBR read as a boot sector, as before, and what each holds said.
void ExpectFatAndExt4PartitionsSaid(const Listing& listing)
{
    EXPECT_EQ(listing.out, kNoVolumeListing);
    EXPECT_EQ(listing.err, "rawtree: the disk's MBR holds no NTFS partition: partition 1 at byte 1,048,576, type 0x0c "
                           "(FAT32 LBA), a FAT file system; partition 2 at byte 9,437,184, type 0x83 (Linux), an "
                           "ext2/3/4 file system\n");
    EXPECT_EQ(listing.exitCode, 2);
}

TEST_F(DiskImages, ADiskWithNoNtfsPartitionKeepsItsListingAndSaysWhatItHolds)
{
    const std::string disk = Path("no-ntfs-disk");
    Shell("rm -f " + Quote(disk) + " && truncate -s 48M " + Quote(disk) +
        " && printf 'label: dos\\nstart=2048, size=16384, type=c\\nstart=18432, size=65536, type=83\\n' | " SFDISK
        " -q " + Quote(disk));
    CopyInto(disk, Path("fat"), 2048 * kSectorBytes);
    CopyInto(disk, Path("ext4"), 18432 * kSectorBytes);
    ExpectFatAndExt4PartitionsSaid(ListWithErrors(disk));
}

TEST_F(DiskImages, AnExt4ImageIsSaidToBeNoNtfs)
{
    const Listing listing = ListWithErrors(Path("ext4"));
    EXPECT_EQ(listing.out, kNoVolumeListing);
    EXPECT_EQ(listing.err, "rawtree: \\\\.\\H: holds an ext2/3/4 file system, not NTFS\n");
    EXPECT_EQ(listing.exitCode, 2);
}

// ---------------------------------------------------------------------------
// Disks whose partition table is lost: the volumes are found by a search,
// and list as the intact disk's partitions do.

enum class Loss {
    WholeTable,   // the MBR and its EBRs; or the GPT's protective MBR, headers and entry arrays
    MbrEntries,   // the MBR's four entries, its boot code and signature left
    GptHeaders,   // both GPT headers, the protective MBR and the entry arrays left
};

struct LostTable {
    const char* name;
    bool gpt;
    Loss loss;
    int bootZeroed = -1;  // which NTFS volume has its boot sector zeroed too
};

void PrintTo(const LostTable& c, std::ostream* out) { *out << c.name; }

class LostTables : public DiskImages, public testing::WithParamInterface<LostTable> {
protected:
    // Where the disks' NTFS volumes lie (they are 32 MiB each).
    static std::vector<uint64_t> VolumeStarts(bool gpt)
    {
        if (gpt) return {51200 * kSectorBytes, 116736 * kSectorBytes};
        return {18432 * kSectorBytes, 86016 * kSectorBytes, 153600 * kSectorBytes};
    }

    static void Lose(const std::string& disk, bool gpt, Loss loss)
    {
        const uint64_t diskBytes = std::filesystem::file_size(disk);
        if (loss == Loss::MbrEntries) WriteBytes(disk, 446, Bytes(64));
        if (loss == Loss::GptHeaders) {
            WriteBytes(disk, kSectorBytes, Bytes(kSectorBytes));
            WriteBytes(disk, diskBytes - kSectorBytes, Bytes(kSectorBytes));
        }
        if (loss != Loss::WholeTable) return;
        WriteBytes(disk, 0, Bytes(gpt ? 34 * kSectorBytes : kSectorBytes));
        if (gpt) WriteBytes(disk, diskBytes - 33 * kSectorBytes, Bytes(33 * kSectorBytes));
        for (const uint64_t ebr : gpt ? std::vector<uint64_t>{} : std::vector<uint64_t>{83968, 151552})
            WriteBytes(disk, ebr * kSectorBytes, Bytes(kSectorBytes));
    }

    static std::string FoundErrors(const LostTable& c)
    {
        const std::vector<uint64_t> starts = VolumeStarts(c.gpt);
        constexpr uint64_t kVolumeBytes = 32 * kMiB;
        std::string errors = c.loss == Loss::GptHeaders
                                 ? "rawtree: the disk's MBR holds no NTFS partition: partition 1 at byte 512, type "
                                   "0xee (GPT protective), no sound GPT header found\nrawtree: "
                                 : "rawtree: no partition table was found; ";
        errors += "searching the disk found " + std::to_string(starts.size()) + " NTFS volumes:";
        for (size_t i = 0; i < starts.size(); ++i)
            errors += std::string(i == 0 ? " " : "; ") + "at byte " + GroupedNumber(starts[i]) + ", of 33,554,432 bytes";
        errors += "\n";
        for (size_t i = 0; i < starts.size(); ++i) {
            errors += "rawtree: NTFS volume " + std::to_string(i + 1) + " found, at byte " + GroupedNumber(starts[i]) +
                      ": listing it\n";
            if (static_cast<int>(i) == c.bootZeroed)
                errors += "rawtree: the boot sector is damaged; using its backup at byte " +
                          GroupedNumber(kVolumeBytes - kSectorBytes) + "\n";
        }
        return errors;
    }
};

TEST_P(LostTables, ListAsTheIntactDiskDoes)
{
    const LostTable& c = GetParam();
    const std::string disk = c.gpt ? MakeGptDisk() : MakeMbrDisk();
    const Listing intact = ListWithErrors(disk);
    Lose(disk, c.gpt, c.loss);
    if (c.bootZeroed >= 0)
        WriteBytes(disk, VolumeStarts(c.gpt)[static_cast<size_t>(c.bootZeroed)], Bytes(kSectorBytes));
    const Listing listing = ListWithErrors(disk);
    EXPECT_TRUE(listing.out == intact.out) << FirstDifference(listing.out, intact.out);
    EXPECT_EQ(listing.out, c.gpt ? kBanner + Body("demo") + Body("mixed") : MbrListing());
    EXPECT_EQ(listing.err, FoundErrors(c));
    EXPECT_EQ(listing.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostTables,
    testing::Values(LostTable{"MbrZeroed", false, Loss::WholeTable},
                    LostTable{"MbrEntriesZeroed", false, Loss::MbrEntries},
                    LostTable{"MbrZeroedAndALogicalVolumesBootSector", false, Loss::WholeTable, 1},
                    LostTable{"GptZeroed", true, Loss::WholeTable},
                    LostTable{"GptHeadersZeroed", true, Loss::GptHeaders},
                    LostTable{"GptZeroedAndTheFirstVolumesBootSector", true, Loss::WholeTable, 0},
                    LostTable{"GptHeadersZeroedAndTheLastVolumesBootSector", true, Loss::GptHeaders, 1}),
    [](const testing::TestParamInfo<LostTable>& info) { return std::string(info.param.name); });

// A disk of 1 GiB that holds nothing to find ends as before the search: the
// first sector read as a boot sector, and one line saying it is none. (What
// the search reads is counted in tests/volume_search_test.cpp.)
TEST_F(DiskImages, AGibibyteOfZerosOrRandomBytesEndsAsBefore)
{
    const std::string zeros = Path("zeros-1g"), random = Path("random-1g");
    Shell("truncate -s 1G " + Quote(zeros));
    {
        std::ofstream file(random, std::ios::binary);
        std::mt19937_64 generator(20270103);
        std::vector<uint64_t> block(kMiB / 8);
        for (uint64_t i = 0; i < 1024; ++i) {
            for (uint64_t& word : block) word = generator();
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
        }
    }
    const std::string notNtfs = "rawtree: the first sector of \\\\.\\H: is not an NTFS boot sector\n";
    const Listing zeroed = ListWithErrors(zeros);
    EXPECT_EQ(zeroed.out, kNoVolumeListing);
    EXPECT_EQ(zeroed.err, notNtfs);
    EXPECT_EQ(zeroed.exitCode, 2);
    const Listing noise = ListWithErrors(random);
    const std::vector<std::string> lines = Lines(noise.out);
    ASSERT_EQ(lines.size(), 5u) << noise.out;
    EXPECT_EQ(lines[2].rfind("The First MFT HIGH is 0x", 0), 0u);
    EXPECT_EQ(lines[4], "invalid file record!");
    EXPECT_EQ(noise.err, notNtfs);
    EXPECT_EQ(noise.exitCode, 2);
    std::filesystem::remove(random);
}

// An ext4 volume may hold an NTFS image file on a 1 MiB boundary: the
// image's signatures say what it is, and it is not searched.
TEST_F(DiskImages, AnNtfsVolumeInsideAnExt4ImageIsNotSearchedFor)
{
    const std::string image = Path("ext4-holding-ntfs");
    Shell("rm -f " + Quote(image) + " && truncate -s 64M " + Quote(image) + " && " MKFS_EXT4 " -q -F " + Quote(image));
    CopyInto(image, Path("demo"), 16 * kMiB);
    const Listing listing = ListWithErrors(image);
    EXPECT_EQ(listing.out, kNoVolumeListing);
    EXPECT_EQ(listing.err, "rawtree: \\\\.\\H: holds an ext2/3/4 file system, not NTFS\n");
    EXPECT_EQ(listing.exitCode, 2);
}

// A table whose partitions hold no NTFS is searched around them, not inside
// the ones whose signatures name another file system.
TEST_F(DiskImages, ATablesExt4PartitionHoldingAnNtfsImageIsNotSearched)
{
    const std::string disk = Path("ext4-partition-disk"), ext4 = Path("ext4-96m");
    Shell("rm -f " + Quote(disk) + " " + Quote(ext4) + " && truncate -s 110M " + Quote(disk) +
          " && printf 'label: dos\\nstart=2048, size=16384, type=c\\nstart=18432, size=196608, type=83\\n' | " SFDISK
          " -q " + Quote(disk) + " && truncate -s 96M " + Quote(ext4) + " && " MKFS_EXT4 " -q -F " + Quote(ext4));
    CopyInto(disk, Path("fat"), 2048 * kSectorBytes);
    CopyInto(disk, ext4, 18432 * kSectorBytes);
    CopyInto(disk, Path("demo"), 18432 * kSectorBytes + 32 * kMiB);  // on a 1 MiB boundary
    ExpectFatAndExt4PartitionsSaid(ListWithErrors(disk));
}

// A build that reads qcow2 lists it: tests/image_forms_test.cpp.
TEST_F(DiskImages, AQcow2ImageSaysHowToReachItsRawImage)
{
#ifdef RAWTREE_QCOW
    // Ends the test at once, so nothing below runs in a build with libqcow.
    GTEST_SKIP() << "this build reads qcow2 images";
#endif
    const std::string image = work_->path + "/disk.qcow2";
    Shell(QEMU_IMG " convert -q -O qcow2 " + Quote(Path("mixed")) + " " + Quote(image));
    const Listing listing = ListWithErrors(image);
    // A qcow2 file starts with "QFI" and the byte 0xFB, followed by a version number whose first
    // byte is zero. The OEM text is read from byte 3 up to the first zero, so it comes out as that
    // single byte.
    EXPECT_EQ(listing.out.compare(0, kBanner.size() + 2, kBanner + "\xFB\n"), 0) << listing.out.substr(0, 200);
    EXPECT_EQ(listing.err, "rawtree: \\\\.\\H: is a qcow2 image, not a raw image; qemu-img convert -O raw (from "
                           "qemu-utils) copies the raw image out of it, and qemu-nbd shows it as a device; rawtree "
                           "built with libqcow (Debian: libqcow-dev) reads it directly\n");
    // The recipe it names gives the volume back.
    const std::string raw = work_->path + "/from-qcow2.img";
    Shell(QEMU_IMG " convert -q -O raw " + Quote(image) + " " + Quote(raw));
    // Follows the message's own advice: the converted image has to list exactly as the volume that
    // went into the qcow2 file.
    EXPECT_EQ(ListWithErrors(raw).out, kBanner + Body("mixed"));
}

}  // namespace
