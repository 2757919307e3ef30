// One MBR disk holding one NTFS partition at 1 MiB, put in every form that
// acquisition and virtualisation tools write, by those tools: each form must
// list byte for byte as the raw disk does, with one line on standard error
// naming the form and its media size. Then differencing images whose child
// renamed a file, their parents missing or looping, descriptors naming
// files elsewhere, a split set with a piece missing, and damaged containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bad_sectors_mount.h"
#include "built_forms.h"
#include "form_disk.h"
#include "media/form_media.h"
#include "media/media.h"
#include "real_volume.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kDiskBytes = kFormDiskBytes;


std::string FormLine(const std::string& form, uint64_t bytes = kDiskBytes)
{
    return "rawtree: \\\\.\\H: is " + form + " of " + GroupedNumber(bytes) + " bytes\n";
}

void Store(Bytes& bytes, size_t offset, const Bytes& value)
{
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The disk, made once: its raw listing is what every form must give.
class ImageForms : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        work_ = new TempDir;
        ASSERT_NO_FATAL_FAILURE(BuildFormDisk(work_->path, disk_));
        raw_ = new Listing(ListWithErrors(disk_));
        ASSERT_EQ(raw_->exitCode, 0) << raw_->err;
        ASSERT_EQ(raw_->err, "rawtree: partition 1 of the disk's MBR, at byte 1,048,576: listing it\n");
    }
    static void TearDownTestSuite()
    {
        delete raw_;
        delete work_;
        raw_ = nullptr;
        work_ = nullptr;
    }

    // The image's listing must be the raw disk's, after the form's line.
    static void ExpectListsAsRaw(const std::string& image, const std::string& formLine)
    {
        const Listing listed = ListWithErrors(image);
        EXPECT_EQ(listed.exitCode, raw_->exitCode);
        EXPECT_EQ(listed.err, formLine + raw_->err);
        EXPECT_TRUE(listed.out == raw_->out) << FirstDifference(listed.out, raw_->out);
    }
    // Lists the disk's AFF image with its second page's stored bytes damaged.
    static void ListDamagedAffPage(bool checkOnly);

    static TempDir* work_;
    static std::string disk_;
    static Listing* raw_;
};

TempDir* ImageForms::work_ = nullptr;
std::string ImageForms::disk_;
Listing* ImageForms::raw_ = nullptr;

// ---------------------------------------------------------------------------
// Every form, made by its tool.

struct FormCase {
    const char* name;
    bool read;         // this build has the form's library
    // Makes the image in dir from the raw disk, and returns the file to list.
    std::function<std::string(const std::string& disk, const std::string& dir)> make;
    // The line naming the form; dir is where the image is.
    std::function<std::string(const std::string& dir)> formLine;
};

void PrintTo(const FormCase& form, std::ostream* out) { *out << form.name; }


std::string MustRun(const std::string& command, const std::string& result)
{
    const CommandResult run = RunCommand("(" + command + ") 2>&1");
    EXPECT_EQ(run.exitCode, 0) << command << "\n" << run.output;
    return result;
}

// ewfacquire's image of the disk in dir, with options.
FormCase Ewf(const char* name, const std::string& options)
{
    return FormCase{name, kEwf,
                    [options](const std::string& disk, const std::string& dir) {
                        return MustRun(EWFACQUIRE " -u -q " + options + " -t " + Quote(dir + "/disk") + " " +
                                           Quote(disk),
                                       dir + "/disk.E01");
                    },
                    [](const std::string& dir) {
                        size_t segments = 0;
                        for (const auto& entry : std::filesystem::directory_iterator(dir))
                            segments += entry.path().extension().string().rfind(".E", 0) == 0;
                        const std::string last =
                            std::string(segments < 10 ? "disk.E0" : "disk.E") + std::to_string(segments);
                        return FormLine(segments == 1 ? "an EWF image (1 segment, disk.E01)"
                                                      : "an EWF image (" + std::to_string(segments) +
                                                            " segments, disk.E01 to " + last + ")");
                    }};
}

// split's pieces of the disk in dir, named disk.SUFFIX.
FormCase Split(const char* name, const std::string& options, const std::string& first, const std::string& last,
               size_t pieces)
{
    return FormCase{name, true,
                    [options, first](const std::string& disk, const std::string& dir) {
                        return MustRun("split " + options + " " + Quote(disk) + " " + Quote(dir + "/disk."),
                                       dir + "/disk." + first);
                    },
                    [first, last, pieces](const std::string&) {
                        return FormLine("a split raw image (" + GroupedNumber(pieces) + " pieces, disk." + first +
                                        " to disk." + last + ")");
                    }};
}

// qemu-img convert's image of the disk.
FormCase Qemu(const char* name, bool read, const std::string& options, const std::string& form,
              uint64_t bytes = kDiskBytes)
{
    return FormCase{name, read,
                    [options](const std::string& disk, const std::string& dir) {
                        return MustRun(QEMU_IMG " convert -q " + options + " " + Quote(disk) + " " +
                                           Quote(dir + "/disk.img"),
                                       dir + "/disk.img");
                    },
                    [form, bytes](const std::string&) { return FormLine(form, bytes); }};
}

// affconvert's image of the disk, with options.
FormCase Aff(const char* name, const std::string& options)
{
    return FormCase{name, kAff,
                    [options](const std::string& disk, const std::string& dir) {
                        return MustRun(AFFCONVERT " -q " + options + " -o " + Quote(dir + "/disk.aff") + " " +
                                           Quote(disk),
                                       dir + "/disk.aff");
                    },
                    [](const std::string&) { return FormLine("an AFF image"); }};
}

const std::vector<FormCase>& Forms()
{
    static const std::vector<FormCase> forms = {
        Split("split001", "-b 4M -d -a 3 --numeric-suffixes=1", "001", "007", 7),
        Split("split000", "-b 3M -d -a 3", "000", "008", 9),
        Split("splitAa", "-b 5M", "aa", "af", 6),
        // Pieces that end inside sectors.
        Split("splitUnaligned", "-b 100000 -a 3 -d --numeric-suffixes=1", "001", "273", 273),
        // Past any limit on open files.
        Split("splitTenThousand", "-b 2048 -a 5 -d", "00000", "13311", 13312),
        FormCase{"splitUpperCase", true,
                 [](const std::string& disk, const std::string& dir) {
                     return MustRun("split -b 8M " + Quote(disk) + " " + Quote(dir + "/DISK.") + " && cd " +
                                        Quote(dir) + " && for f in DISK.*; do mv \"$f\" \"DISK.$(echo \"${f#DISK.}\" "
                                        "| tr a-z A-Z)\"; done",
                                    dir + "/DISK.AA");
                 },
                 [](const std::string&) { return FormLine("a split raw image (4 pieces, DISK.AA to DISK.AD)"); }},
        Qemu("vmdkSparse", kVmdk, "-O vmdk", "a VMDK image (monolithic sparse)"),
        Qemu("vmdkStreamOptimised", kVmdk, "-O vmdk -o subformat=streamOptimized", "a VMDK image (stream-optimised)"),
        Qemu("vmdkDescriptorAndFlatExtent", kVmdk, "-O vmdk -o subformat=monolithicFlat",
             "a VMDK image (monolithic flat)"),
        Qemu("vmdkDescriptorAndSparseExtents", kVmdk, "-O vmdk -o subformat=twoGbMaxExtentSparse",
             "a VMDK image (sparse extents of 2 GiB)"),
        Qemu("vhdDynamic", kVhdi, "-O vpc -o force_size=on", "a VHD image (dynamic)"),
        Qemu("vhdFixed", kVhdi, "-O vpc -o subformat=fixed,force_size=on", "a VHD image (fixed)"),
        Qemu("vhdx", kVhdi, "-O vhdx", "a VHDX image (dynamic)"),
        Qemu("qcow2", kQcow, "-O qcow2", "a qcow2 image (version 3)"),
        Qemu("qcow2Compressed", kQcow, "-c -O qcow2", "a qcow2 image (version 3)"),
        // A compressed cluster's entry splits its offset from its sectors
        // where the cluster size says.
        Qemu("qcow2CompressedClustersOf4KiB", kQcow, "-c -O qcow2 -o cluster_size=4096", "a qcow2 image (version 3)"),
        Qemu("qcow2CompressedClustersOf2MiB", kQcow, "-c -O qcow2 -o cluster_size=2M", "a qcow2 image (version 3)"),
        Qemu("qcow2CompressedVersion2", kQcow, "-c -O qcow2 -o compat=0.10", "a qcow2 image (version 2)"),
        Qemu("qcow2Version2", kQcow, "-O qcow2 -o compat=0.10", "a qcow2 image (version 2)"),
        Aff("aff", ""),
        // Pages that rawtree leaves to afflib (LZMA, stored), and pages that
        // are not read in pieces of 1 MiB (1,000,000 bytes) or are (3 MiB,
        // the last one short).
        Aff("affLzma", "-L"),
        Aff("affUncompressed", "-x"),
        Aff("affPagesOf1000000Bytes", "-s1000000b"),
        Aff("affPagesOf3MiB", "-s3m"),
        Ewf("ewfCompressedSegments", "-c fast -S 2097152"),
        // Its chunks read where they lie, not through the cache.
        Ewf("ewfUncompressed", "-c none"),
    };
    return forms;
}

class EveryForm : public ImageForms, public testing::WithParamInterface<FormCase> {};

TEST_P(EveryForm, ListsAsTheRawDisk)
{
    const FormCase& form = GetParam();
    if (!form.read) GTEST_SKIP() << "this build does not read " << form.name;
    TempDir dir;
    const std::string image = form.make(disk_, dir.path);
    ASSERT_FALSE(HasFailure());
    ExpectListsAsRaw(image, form.formLine(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Tools, EveryForm, testing::ValuesIn(Forms()),
                         [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// The media face read from several threads at once, as the passes' readers
// do, half the ranges announced first: every range must come back as the raw
// disk holds it, and what a read from memory gives (ReadAtIfCached, from the
// page cache or from units unpacked ahead) is the start of it.
void ExpectReadsAsRawFromSeveralThreads(Media& media, const Bytes& raw)
{
    constexpr int kThreads = 6, kReads = 40;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
            Bytes buffer(256 * 1024);
            for (int i = 0; i < kReads; ++i) {
                const uint64_t offset = random() % raw.size();
                const size_t size = static_cast<size_t>(1 + random() % buffer.size());
                const size_t want = static_cast<size_t>(std::min<uint64_t>(size, raw.size() - offset));
                if (i % 2 == 0) media.WillRead(offset, size);
                const size_t held = media.ReadAtIfCached(offset, buffer.data(), size);
                if (held > want || !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(held),
                                               raw.begin() + static_cast<std::ptrdiff_t>(offset)))
                    ++wrong[static_cast<size_t>(t)];
                const size_t got = media.ReadAt(offset, buffer.data(), size);
                if (got != want || !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                                               raw.begin() + static_cast<std::ptrdiff_t>(offset)))
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// The libraries' forms each hand every thread a handle of its own.
TEST_P(EveryForm, GivesTheRawDisksBytesToSeveralThreadsAtOnce)
{
    const FormCase& form = GetParam();
    if (!form.read) GTEST_SKIP() << "this build does not read " << form.name;
    TempDir dir;
    const std::string image = form.make(disk_, dir.path);
    ASSERT_FALSE(HasFailure());
    const Bytes raw = ReadWholeFile(disk_);
    std::unique_ptr<Media> media = OpenMedia(image.c_str());
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media->Size(), std::optional<uint64_t>(raw.size()));
    ExpectReadsAsRawFromSeveralThreads(*media, raw);
}

// qemu-img convert -c keeps a cluster that deflate does not shrink whole,
// beside the deflated ones: noise between the MBR and the partition. Both
// kinds, and the clusters never written, read as the disk they came from.
TEST_F(ImageForms, ACompressedQcow2ReadsTheClustersItKeptWholeBesideTheDeflatedOnes)
{
    if (!kQcow) GTEST_SKIP() << "this build reads no qcow2 images";
    TempDir dir;
    Bytes raw = ReadWholeFile(disk_);
    std::mt19937_64 random(7);
    for (size_t at = 64 * 1024; at < kMiB - 64 * 1024; ++at) raw[at] = static_cast<uint8_t>(random());
    WriteFile(dir.path + "/disk.raw", raw);
    const std::string image = dir.path + "/disk.qcow2";
    Shell(QEMU_IMG " convert -q -c -O qcow2 " + Quote(dir.path + "/disk.raw") + " " + Quote(image));
    std::unique_ptr<Media> media = OpenMedia(image.c_str());
    ASSERT_NE(media, nullptr);
    Bytes whole(raw.size());
    ASSERT_EQ(media->ReadAt(0, whole.data(), whole.size()), raw.size());
    EXPECT_TRUE(whole == raw);
    ExpectReadsAsRawFromSeveralThreads(*media, raw);
    ExpectListsAsRaw(image, FormLine("a qcow2 image (version 3)"));
}

// ---------------------------------------------------------------------------
// Differencing images: the child renames a file by writing whole sectors.

// A copy of the disk in which one file's name, wherever the disk holds it
// (its index entry, its record), starts with another letter; and the
// sectors that changed.
struct Renamed {
    std::string image;
    std::set<uint64_t> sectors;
};

Renamed RenameAFile(const std::string& disk, const Listing& raw, const std::string& into)
{
    const Bytes bytes = ReadWholeFile(disk);
    Renamed renamed{into, {}};
    Bytes changed = bytes;
    // A long name, so that it appears nowhere else by chance.
    for (const std::string& line : Lines(raw.out)) {
        const std::string prefix = "\tFile Name: ";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string name = line.substr(prefix.size());
        if (name.size() < 12 || name[0] == '$' || name[0] == 'Q' ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
            continue;
        Bytes utf16;
        for (char c : name) {
            utf16.push_back(static_cast<uint8_t>(c));
            utf16.push_back(0);
        }
        for (auto at = std::search(bytes.begin(), bytes.end(), utf16.begin(), utf16.end()); at != bytes.end();
             at = std::search(at + 1, bytes.end(), utf16.begin(), utf16.end())) {
            const auto offset = static_cast<uint64_t>(at - bytes.begin());
            changed[offset] = 'Q';
            // The whole 4 KiB around it, as a volume of 4 KiB clusters writes:
            // libvhdi reads a bitmap byte whose bits are set in part wrongly.
            const uint64_t group = offset / 4096 * 8;
            for (uint64_t sector = group; sector < group + 8; ++sector) renamed.sectors.insert(sector);
        }
        if (!renamed.sectors.empty()) break;
    }
    EXPECT_FALSE(renamed.sectors.empty());
    WriteFile(into, changed);
    return renamed;
}

// Writes the renamed copy's changed sectors into image through qemu-io.
void WriteSectors(const std::string& format, const std::string& image, const Renamed& renamed,
                  const std::string& scratch)
{
    const Bytes bytes = ReadWholeFile(renamed.image);
    std::string commands;
    for (uint64_t sector : renamed.sectors) {
        const std::string piece = scratch + "/sector" + std::to_string(sector);
        WriteFile(piece, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(sector * kSectorBytes),
                               bytes.begin() + static_cast<std::ptrdiff_t>((sector + 1) * kSectorBytes)));
        commands += " -c " + Quote("write -q -s " + piece + " " + std::to_string(sector * kSectorBytes) + " 512");
    }
    Shell(QEMU_IO " -f " + format + commands + " " + Quote(image));
}

uint32_t VhdChecksum(const Bytes& bytes, size_t offset, size_t size, size_t checksumAt)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes.at(offset + i);
    return ~sum;
}

// qemu-img makes no differencing VHD; this turns a dynamic one whose blocks
// hold only the child's sectors into one. Each block's bitmap comes to mark
// just the sectors written (qemu marks the whole block), and the footer and
// header name the parent: its identifier, its time stamp, its file name.
void MakeDifferencing(const std::string& child, const std::string& parent, const std::set<uint64_t>& sectors)
{
    constexpr size_t kFooter = 512, kHeader = 1024;
    Bytes bytes = ReadWholeFile(child);
    const Bytes base = ReadWholeFile(parent);
    ASSERT_GT(bytes.size(), kFooter + kHeader);
    const uint64_t table = LoadBigEndian(bytes, kFooter + 16, 8);
    const uint64_t blockBytes = LoadBigEndian(bytes, kFooter + 32, 4);
    const uint64_t sectorsPerBlock = blockBytes / kSectorBytes;
    std::set<uint64_t> blocks;
    for (uint64_t sector : sectors) blocks.insert(sector / sectorsPerBlock);
    for (uint64_t block : blocks) {
        const uint64_t bitmap = LoadBigEndian(bytes, table + block * 4, 4) * kSectorBytes;
        ASSERT_NE(bitmap, uint64_t{0xFFFFFFFF} * kSectorBytes) << "block " << block << " was not written";
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bitmap),
                  bytes.begin() + static_cast<std::ptrdiff_t>(bitmap + sectorsPerBlock / 8), 0);
        for (uint64_t sector : sectors)
            if (sector / sectorsPerBlock == block) {
                const uint64_t bit = sector % sectorsPerBlock;
                bytes.at(bitmap + bit / 8) |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
    }
    const size_t baseFooter = base.size() - kFooter;
    for (size_t footer : {size_t{0}, bytes.size() - kFooter}) {
        StoreBigEndian(bytes, footer + 60, 4, 4);  // differencing
        StoreBigEndian(bytes, footer + 64, 4, VhdChecksum(bytes, footer, kFooter, 64));
    }
    Store(bytes, kFooter + 40, Bytes(base.begin() + static_cast<std::ptrdiff_t>(baseFooter + 68),
                                     base.begin() + static_cast<std::ptrdiff_t>(baseFooter + 84)));
    StoreBigEndian(bytes, kFooter + 56, 4, LoadBigEndian(base, baseFooter + 24, 4));
    const std::string name = std::filesystem::path(parent).filename().string();
    std::fill(bytes.begin() + kFooter + 64, bytes.begin() + kFooter + 64 + 512, 0);
    for (size_t i = 0; i < name.size(); ++i) bytes.at(kFooter + 64 + 2 * i + 1) = static_cast<uint8_t>(name[i]);
    StoreBigEndian(bytes, kFooter + 36, 4, VhdChecksum(bytes, kFooter, kHeader, 36));
    WriteFile(child, bytes);
}

struct ChildCase {
    const char* name;
    bool read;
    const char* format;  // qemu's
    const char* parent;  // the parent's file name
    const char* form;    // how the child's form line starts
};

void PrintTo(const ChildCase& child, std::ostream* out) { *out << child.name; }

class DifferencingImage : public ImageForms, public testing::WithParamInterface<ChildCase> {
protected:
    // The parent and its child in dir; the renamed copy the child must list as.
    std::string MakeChild(const ChildCase& child, const std::string& dir, Renamed& renamed)
    {
        const std::string parent = dir + "/" + child.parent;
        const std::string image = dir + "/child.img";
        std::string options = std::string(child.format) == "vpc" ? " -o force_size=on" : "";
        Shell(QEMU_IMG " convert -q -O " + std::string(child.format) + options + " " + Quote(disk_) + " " +
              Quote(parent));
        renamed = RenameAFile(disk_, *raw_, dir + "/renamed.raw");
        if (std::string(child.format) == "vmdk") {
            // The parent's name as qemu writes it, beside the child.
            Shell("cd " + Quote(dir) + " && " QEMU_IMG " create -q -f vmdk -b " + std::string(child.parent) +
                  " -F vmdk " + Quote(image));
            WriteSectors("vmdk", image, renamed, dir);
        } else if (std::string(child.format) == "qcow2") {
            // Written through qemu with its backing file beside it, so that the
            // clusters it copies hold the parent's bytes; then the backing file
            // is written as a path elsewhere, and must be found by its name.
            Shell("cd " + Quote(dir) + " && " QEMU_IMG " create -q -f qcow2 -b " + std::string(child.parent) +
                  " -F qcow2 " + Quote(image));
            WriteSectors("qcow2", image, renamed, dir);
            Shell(QEMU_IMG " rebase -u -f qcow2 -b " + Quote("/nonexistent/folder/" + std::string(child.parent)) +
                  " -F qcow2 " + Quote(image));
        } else {
            Shell(QEMU_IMG " create -q -f vpc -o force_size=on " + Quote(image) + " " + std::to_string(kDiskBytes));
            WriteSectors("vpc", image, renamed, dir);
            MakeDifferencing(image, parent, renamed.sectors);
        }
        return image;
    }
};

TEST_P(DifferencingImage, ListsTheChildsTreeAndNamesAMissingParent)
{
    const ChildCase& child = GetParam();
    if (!child.read) GTEST_SKIP() << "this build does not read " << child.name;
    TempDir dir;
    Renamed renamed;
    const std::string image = MakeChild(child, dir.path, renamed);
    ASSERT_FALSE(HasFailure());
    const Listing expected = ListWithErrors(renamed.image);
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    ASSERT_NE(expected.out, raw_->out) << "the rename changed nothing";

    const Listing listed = ListWithErrors(image);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.err, FormLine(std::string(child.form) + "differing from " + child.parent + ")") + raw_->err);
    EXPECT_TRUE(listed.out == expected.out) << FirstDifference(listed.out, expected.out);

    std::filesystem::create_directory(dir.path + "/moved");
    std::filesystem::rename(dir.path + "/" + child.parent, dir.path + "/moved/" + child.parent);
    const Listing orphan = ListWithErrors(image);
    EXPECT_EQ(orphan.exitCode, 2);
    EXPECT_EQ(orphan.out, "rawtree: NTFS directory tree from raw sectors\nOpen Disk Error!  error code is 2\n");
    const std::string beside = std::filesystem::canonical(dir.path).string() + "/" + child.parent;
    EXPECT_EQ(orphan.err, "rawtree: the parent image " + std::string(child.parent) + " of " +
                              std::filesystem::canonical(image).string() +
                              " is missing: it is looked for beside it, as " + beside + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Children, DifferencingImage,
    testing::Values(ChildCase{"qcow2WithBackingFile", kQcow, "qcow2", "base.qcow2", "a qcow2 image (version 3, "},
                    ChildCase{"vhdChild", kVhdi, "vpc", "base.vhd", "a VHD image ("},
                    ChildCase{"vmdkChild", kVmdk, "vmdk", "base.vmdk", "a VMDK image (monolithic sparse, "}),
    [](const testing::TestParamInfo<ChildCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Names that lead elsewhere, and loops.

TEST_F(ImageForms, AVmdkExtentWrittenAsAPathElsewhereIsReadFromBesideTheDescriptorOnly)
{
    if (!kVmdk) GTEST_SKIP() << "this build reads no VMDK images";
    TempDir dir;
    Shell(QEMU_IMG " convert -q -O vmdk -o subformat=monolithicFlat " + Quote(disk_) + " " +
          Quote(dir.path + "/made.vmdk"));
    const Bytes made = ReadWholeFile(dir.path + "/made.vmdk");
    const std::string descriptor(made.begin(), made.end());
    const std::string extent = "\"made-flat.vmdk\"";
    ASSERT_NE(descriptor.find(extent), std::string::npos) << descriptor;
    std::filesystem::create_directories(dir.path + "/case/sub");
    std::filesystem::create_directories(dir.path + "/elsewhere");
    std::filesystem::rename(dir.path + "/made-flat.vmdk", dir.path + "/elsewhere/made-flat.vmdk");
    for (const std::string& written :
         {dir.path + "/elsewhere/made-flat.vmdk", std::string("../../elsewhere/made-flat.vmdk"),
          std::string("..\\..\\elsewhere\\made-flat.vmdk")}) {
        SCOPED_TRACE(written);
        std::string text = descriptor;
        text.replace(text.find(extent), extent.size(), "\"" + written + "\"");
        const std::string image = dir.path + "/case/sub/disk.vmdk";
        WriteFile(image, Bytes(text.begin(), text.end()));
        // Only where it is written: not read. Standard error shows a
        // backslash doubled, as it escapes a control byte.
        const Listing refused = ListWithErrors(image);
        std::string shown;
        for (const char c : written) shown += c == '\\' ? std::string(2, c) : std::string(1, c);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.err, "rawtree: libvmdk cannot open " + std::filesystem::canonical(image).string() +
                                   ": its extent \"" + shown + "\" is not beside it, as " +
                                   std::filesystem::canonical(dir.path).string() + "/case/sub/made-flat.vmdk\n");
        // Beside it too: read from there.
        std::filesystem::copy_file(dir.path + "/elsewhere/made-flat.vmdk", dir.path + "/case/sub/made-flat.vmdk");
        ExpectListsAsRaw(image, FormLine("a VMDK image (monolithic flat)"));
        std::filesystem::remove(dir.path + "/case/sub/made-flat.vmdk");
    }
}

TEST_F(ImageForms, ALoopOfParentsIsRefused)
{
    if (!kQcow) GTEST_SKIP() << "this build reads no qcow2 images";
    TempDir dir;
    const std::string size = std::to_string(kDiskBytes);
    for (const auto& [image, parent] : std::vector<std::pair<std::string, std::string>>{
             {"self.qcow2", "self.qcow2"}, {"a.qcow2", "/elsewhere/b.qcow2"}, {"b.qcow2", "a.qcow2"}})
        Shell(QEMU_IMG " create -q -f qcow2 -u -b " + Quote(parent) + " -F qcow2 " + Quote(dir.path + "/" + image) +
              " " + size);
    const std::string folder = std::filesystem::canonical(dir.path).string();
    for (const auto& [image, line] : std::vector<std::pair<std::string, std::string>>{
             {"self.qcow2", "the parents of " + folder + "/self.qcow2 loop: " + folder + "/self.qcow2 names " +
                                folder + "/self.qcow2 again"},
             {"a.qcow2", "the parents of " + folder + "/a.qcow2 loop: " + folder + "/b.qcow2 names " + folder +
                             "/a.qcow2 again"}}) {
        SCOPED_TRACE(image);
        const Listing listed = ListWithErrors(dir.path + "/" + image);
        EXPECT_EQ(listed.exitCode, 2);
        EXPECT_EQ(listed.err, "rawtree: " + line + "\n");
    }
}

// ---------------------------------------------------------------------------
// A split set without a middle piece: that piece's bytes read as bad sectors,
// as the same disk read through the bad-sector file over that range does.

TEST_F(ImageForms, ASplitSetMissingAMiddlePieceReadsItAsBadSectors)
{
    TempDir dir;
    Shell("split -b 4M -d -a 3 --numeric-suffixes=1 " + Quote(disk_) + " " + Quote(dir.path + "/disk."));
    std::filesystem::remove(dir.path + "/disk.003");
    const Listing listed = ListWithErrors(dir.path + "/disk.001");
    const std::string missing = std::filesystem::canonical(dir.path).string() + "/disk.003";
    EXPECT_EQ(listed.err.rfind(FormLine("a split raw image (7 pieces, disk.001 to disk.007)") +
                                   "rawtree: the split image's piece " + missing +
                                   " is missing; its 4,194,304 bytes from byte 8,388,608 read as bad sectors\n" +
                                   raw_->err,
                               0),
              0u)
        << listed.err;
    EXPECT_NE(listed.out, raw_->out);
#ifdef BAD_SECTORS_FS
    const std::string ranges = dir.path + "/ranges";
    WriteFile(ranges, Bytes{'8', '3', '8', '8', '6', '0', '8', ' ', '4', '1', '9', '4', '3', '0', '4', '\n'});
    std::filesystem::create_directory(dir.path + "/mnt");
    const CommandResult mounted = RunCommand(Quote(BAD_SECTORS_FS) + " " + Quote(disk_) + " " + Quote(ranges) + " " +
                                             Quote(dir.path + "/mnt") + " -o ro 2>&1");
    if (mounted.exitCode != 0) GTEST_SKIP() << "FUSE may not mount here: " << mounted.output;
    const Listing reference = ListWithErrors(dir.path + "/mnt/image");
    RunCommand("fusermount3 -u " + Quote(dir.path + "/mnt") + " 2>&1 || umount " + Quote(dir.path + "/mnt"));
    EXPECT_EQ(listed.exitCode, reference.exitCode);
    EXPECT_TRUE(listed.out == reference.out) << FirstDifference(listed.out, reference.out);
#endif
}

// An AFF page whose compressed bytes were changed, so that afflib cannot
// unpack it: its 16 MiB of the disk (here the partition's last 9 MiB) read as
// bad sectors, and nothing else is lost. The listing must be the raw disk's
// read through bad_sectors_fs with that page failing, and one line counts the
// page.
TEST_F(ImageForms, ADamagedAffPageReadsAsBadSectors)
{
    if (!kAff) GTEST_SKIP() << "this build reads no AFF images";
    // Damage inside the page's stream, and in its Adler-32 alone: the stream
    // then inflates, and only its check at the end fails it.
    for (const bool checkOnly : {false, true}) {
        SCOPED_TRACE(checkOnly ? "the Adler-32 damaged" : "the stream damaged");
        ListDamagedAffPage(checkOnly);
    }
}

void ImageForms::ListDamagedAffPage(bool checkOnly)
{
    TempDir dir;
    const std::string image = MustRun(AFFCONVERT " -q -o " + Quote(dir.path + "/disk.aff") + " " + Quote(disk_),
                                      dir.path + "/disk.aff");
    Bytes bytes = ReadWholeFile(image);
    // A segment: "AFF\0", its name's and its data's lengths and a flag (big-endian), its name, its data.
    const std::string head = std::string("AFF", 4) + std::string("\0\0\0\5", 4);
    size_t at = 0;
    for (; at + 21 <= bytes.size(); ++at)
        if (std::equal(head.begin(), head.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)) &&
            std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 16,
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 21) == "page1")
            break;
    ASSERT_LT(at + 21, bytes.size()) << "no page1 segment";
    const uint64_t dataBytes = LoadBigEndian(bytes, at + 8, 4);
    ASSERT_GT(dataBytes, 1024u);
    const size_t damaged = checkOnly ? 4 : 64, from = checkOnly ? dataBytes - 4 : dataBytes / 2;
    for (size_t i = 0; i < damaged; ++i) bytes.at(at + 21 + from + i) ^= 0x5A;
    WriteFile(image, bytes);
    const Listing listed = ListWithErrors(image);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.err.find("rawtree: 1 page of the AFF image could not be read, and read as bad sectors\n"),
              std::string::npos)
        << listed.err;
    EXPECT_NE(listed.out, raw_->out) << "the damage took nothing from the listing";
#ifdef BAD_SECTORS_FS
    BadSectorsMount mount(disk_, {{16 * kMiB, kDiskBytes - 16 * kMiB}}, dir.path);
    if (!mount.mounted) {
        if (mount.Refused()) GTEST_SKIP() << mount.why;
        FAIL() << mount.why;
    }
    const Listing reference = ListWithErrors(mount.Image());
    EXPECT_EQ(listed.exitCode, reference.exitCode);
    EXPECT_TRUE(listed.out == reference.out) << FirstDifference(listed.out, reference.out);
#endif
}

// The lines that name an image's files, from a folder whose name breaks a
// line and drives a terminal: each must show those bytes escaped, as the EWF
// reader's do, and stay one line of standard error.
TEST_F(ImageForms, FileNamesOnStandardErrorAreShownEscaped)
{
    TempDir dir;
    const std::string folder = dir.path + "/case\n\x1b[2J";
    std::filesystem::create_directory(folder);
    const std::string shown = std::filesystem::canonical(dir.path).string() + "/case\\x0a\\x1b[2J/";
    struct Case {
        const char* name;
        bool read;
        const char* make;  // run in the folder, disk.raw beside it
        const char* image;
        std::string says;  // a line of standard error, the folder's name shown as "@"
    };
    const Case cases[] = {
        {"qcow2 header cut", kQcow, QEMU_IMG " convert -q -O qcow2 ../disk.raw whole.qcow2 && head -c 64 whole.qcow2 > cut.qcow2",
         "cut.qcow2", "rawtree: libqcow cannot open @cut.qcow2: its header is cut short\n"},
        {"parent missing", kQcow,
         QEMU_IMG " create -q -f qcow2 -u -F qcow2 -b base.qcow2 child.qcow2 64M", "child.qcow2",
         "rawtree: the parent image base.qcow2 of @child.qcow2 is missing: it is looked for beside it, as @base.qcow2\n"},
        {"AFF cut", kAff, AFFCONVERT " -q -o whole.aff ../disk.raw && head -c 300 whole.aff > cut.aff", "cut.aff",
         "rawtree: afflib cannot open the AFF image @cut.aff: Input/output error\n"},
        {"split piece missing", true, "split -b 8M -d -a 3 --numeric-suffixes=1 ../disk.raw disk. && rm disk.003",
         "disk.001", "rawtree: the split image's piece @disk.003 is missing; its 8,388,608 bytes from byte 16,777,216 "
                     "read as bad sectors\n"},
    };
    std::filesystem::copy_file(disk_, dir.path + "/disk.raw");
    for (const Case& image : cases) {
        SCOPED_TRACE(image.name);
        if (!image.read) continue;
        Shell("cd " + Quote(folder) + " && " + image.make);
        const Listing listed = ListWithErrors(folder + "/" + image.image);
        std::string says = image.says;
        for (size_t at = says.find('@'); at != std::string::npos; at = says.find('@', at + shown.size()))
            says.replace(at, 1, shown);
        EXPECT_NE(listed.err.find(says), std::string::npos) << listed.err;
        EXPECT_EQ(listed.err.find('\x1b'), std::string::npos) << listed.err;
    }
}

// ---------------------------------------------------------------------------
// Damaged containers: the library fails, rawtree says so and goes on.

struct Damage {
    const char* name;
    bool read;
    const char* convert;  // qemu-img convert's options
    // Damages the image's bytes.
    std::function<void(Bytes&)> damage;
    bool opens;  // whether the library still opens it
    bool readsFail = true;  // whether, opened, the listing meets bad sectors
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedContainer : public ImageForms, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedContainer, FailsItsReadsOrItsOpenInOneLineWithoutACrash)
{
    const Damage& damage = GetParam();
    if (!damage.read) GTEST_SKIP() << "this build does not read " << damage.name;
    TempDir dir;
    const std::string image = dir.path + "/disk.img";
    Shell(QEMU_IMG " convert -q " + std::string(damage.convert) + " " + Quote(disk_) + " " + Quote(image));
    Bytes bytes = ReadWholeFile(image);
    damage.damage(bytes);
    WriteFile(image, bytes);
    const Listing listed = ListWithErrors(image);
    if (damage.opens) {
        EXPECT_EQ(listed.err.find("the sectors read as bad sectors\n") != std::string::npos, damage.readsFail)
            << listed.err;
        EXPECT_TRUE(listed.exitCode == 0 || listed.exitCode == 2) << listed.exitCode << "\n" << listed.err;
    } else {
        EXPECT_EQ(listed.exitCode, 2) << listed.err;
        EXPECT_EQ(std::count(listed.err.begin(), listed.err.end(), '\n'), 1) << listed.err;
    }
    EXPECT_EQ(listed.err.rfind("rawtree: ", 0), 0u) << listed.err;
}

// The qcow2 header's fields, big-endian.
constexpr size_t kQcowSize = 24, kQcowL1Offset = 40;

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedContainer,
    testing::Values(
        // The last clusters cut off: the grain table points past the file's end.
        Damage{"qcow2CutShort", kQcow, "-O qcow2", [](Bytes& b) { b.resize(b.size() - 3 * kMiB); }, true},
        Damage{"compressedQcow2CutShort", kQcow, "-c -O qcow2", [](Bytes& b) { b.resize(b.size() / 2); }, true},
        // A media size of exabytes: its partition table lists the volume, and
        // nothing is read past the L1 table's reach.
        Damage{"qcow2OfExabytes", kQcow, "-O qcow2", [](Bytes& b) { StoreBigEndian(b, kQcowSize, 8, 1ull << 60); },
               true, false},
        // An L1 table past the file.
        Damage{"qcow2L1PastTheFile", kQcow, "-O qcow2",
               [](Bytes& b) { StoreBigEndian(b, kQcowL1Offset, 8, 1ull << 40); }, false},
        // A capacity of exabytes in the sparse header: libvmdk refuses its grain table.
        Damage{"vmdkOfExabytes", kVmdk, "-O vmdk",
               [](Bytes& b) {
                   for (size_t i = 0; i < 8; ++i) b.at(12 + i) = static_cast<uint8_t>((uint64_t{1} << 55) >> (8 * i));
               },
               false},
        Damage{"vmdkSparseCutShort", kVmdk, "-O vmdk", [](Bytes& b) { b.resize(b.size() - 4 * kMiB); }, true},
        // Grains past the file's end, their tables still in it.
        Damage{"vmdkStreamOptimisedCutShort", kVmdk, "-O vmdk -o subformat=streamOptimized",
               [](Bytes& b) { b.resize(b.size() / 2); }, true},
        Damage{"vhdxCutShort", kVhdi, "-O vhdx", [](Bytes& b) { b.resize(b.size() / 2); }, true},
        // Without its footer at the end: libvhdi refuses it.
        Damage{"vhdDynamicCutShort", kVhdi, "-O vpc -o force_size=on", [](Bytes& b) { b.resize(b.size() / 2); },
               false},
        // Its block table's first block past the file's end.
        Damage{"vhdDynamicBlockPastTheFile", kVhdi, "-O vpc -o force_size=on",
               [](Bytes& b) {
                   const uint64_t table = LoadBigEndian(b, 512 + 16, 8);
                   for (uint64_t entry = table; entry + 4 <= b.size(); entry += 4)
                       if (LoadBigEndian(b, entry, 4) != 0xFFFFFFFF) {
                           StoreBigEndian(b, entry, 4, 0x7FFFFFFF);
                           break;
                       }
               },
               true}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

}  // namespace
