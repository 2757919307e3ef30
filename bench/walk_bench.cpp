// Throughput of the walk and of its hot decoders, on synthetic volumes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "run/driver.h"
#include "media/platform/platform.h"
#include "synthetic_volume.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_name.h"
#include "ntfs/update_sequence.h"

namespace {

// With these counts a directory's 200 files take seven index blocks, six of 30 entries and one of
// 20, and the root's 100 directories take four, the last with 10.
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 200;
constexpr int kEntriesPerBlock = 30;

// Widens byte by byte, which is right for ASCII text alone. BuildTreeVolume calls it twice for a
// file, for its record and for its index entry, and both must get the same name; (17, 123) gives
// document-17-123.txt.
std::u16string FileName(int directory, int file)
{
    std::string name = "document-" + std::to_string(directory) + "-" + std::to_string(file) + ".txt";
    return std::u16string(name.begin(), name.end());
}

// The root holds kDirectories directories, each kFilesPerDirectory files in
// index blocks: the shape of an ordinary data volume.
std::string BuildTreeVolume(const std::string& directory)
{
    // 16 low record numbers are left for the system's, then each directory takes 201, itself and
    // its files: 16 + 100 * 201 = 20116. The loop below must hand out no more than this, since the
    // index blocks start right after the records.
    const uint64_t records = 16 + kDirectories * (kFilesPerDirectory + 1);
    // The division rounds down, so the added one moves past a cluster the last records may partly
    // fill.
    const uint64_t firstBlockCluster = (kMftOffset + records * 1024) / 4096 + 1;
    SyntheticImage image = MakeImage();
    uint64_t nextCluster = firstBlockCluster;
    uint64_t nextRecord = 16;

    // Writes one directory: its entries split into index blocks, then the record that points to
    // them. It advances nextCluster, so successive calls lay their blocks one after another
    // without overlap.
    auto putDirectory = [&](uint64_t record, const std::u16string& name, const std::vector<Bytes>& entries) {
        std::vector<Bytes> blocks;
        for (size_t i = 0; i < entries.size(); i += kEntriesPerBlock) {
            std::vector<Bytes> part(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                    entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + kEntriesPerBlock)));
            // Each block is a node of its own and needs its own end entry, beyond the 30 counted.
            part.push_back(MakeLastEntry());
            blocks.push_back(MakeIndexBlock(part));
        }
        // Taken before the loop moves nextCluster. The blocks are contiguous, one to a 4096-byte
        // cluster, so a single run from here describes them.
        const uint64_t first = nextCluster;
        for (const Bytes& block : blocks) image.Put(nextCluster++ * 4096, block);
        Bytes bitmap(8, 0);
        // One bit for each block in use, lowest bit first: seven blocks give 0x7F in the first
        // byte. The eight bytes have room for 64 blocks, so larger directories need a longer
        // bitmap.
        for (size_t i = 0; i < blocks.size() && i < 64; ++i) bitmap[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
        PutRecord(image, record,
                  MakeFileRecord({MakeFileNameAttribute(name, 1, 1), MakeIndexRootAttribute({MakeLastEntry(3)}),
                                  MakeNonResidentAttribute(0xA0, RunList({RunElement(blocks.size(), static_cast<int64_t>(first))}),
                                                           0, blocks.size() * 4096, u"$I30", 3),
                                  MakeResidentAttribute(0xB0, bitmap, u"$I30", 4)}));
    };

    std::vector<Bytes> rootEntries;
    for (int d = 0; d < kDirectories; ++d) {
        // Directory d gets record 16 + 201 * d and its files the numbers after it: directory 1 is
        // record 217, its first file 218.
        const uint64_t dirRecord = nextRecord++;
        std::vector<Bytes> files;
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            const uint64_t fileRecord = nextRecord++;
            PutRecord(image, fileRecord, MakeFileRecord({MakeFileNameAttribute(FileName(d, f), 1, 1)}));
            files.push_back(MakeIndexEntry(fileRecord, FileName(d, f), 1));
        }
        const std::string dirName = "folder-" + std::to_string(d);
        putDirectory(dirRecord, std::u16string(dirName.begin(), dirName.end()), files);
        rootEntries.push_back(MakeIndexEntry(dirRecord, std::u16string(dirName.begin(), dirName.end()), 1));
    }
    // The root is NTFS record 5. It comes last because its entries need the record numbers handed
    // out in the loop.
    putDirectory(5, u".", rootEntries);
    const std::string path = directory + "/tree.img";
    WriteFile(path, image.bytes);
    return path;
}

// The volume is built once, before timing starts. dir has to outlive the loop, as the image lies
// in it.
void BM_WalkTreeVolume(benchmark::State& state)
{
    TempDir dir;
    const std::string path = BuildTreeVolume(dir.path);
    std::FILE* sink = std::fopen("/dev/null", "w");
    for (auto _ : state) benchmark::DoNotOptimize(RunRawtree(path.c_str(), sink));
    std::fclose(sink);
    // 100 * 201 = 20100 records an iteration, the directories and files; the root and the other
    // low records are not counted.
    state.SetItemsProcessed(state.iterations() * kDirectories * (kFilesPerDirectory + 1));
    state.SetLabel("items = records walked");
}
// Real time, since the walk can work on several threads and the calling thread's CPU time would
// miss their share.
BENCHMARK(BM_WalkTreeVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRunList(benchmark::State& state)
{
    std::vector<Bytes> elements;
    // Lengths run from 8 to 107 and the offsets alternate in sign, so the elements differ from one
    // to the next.
    for (int i = 0; i < 100; ++i) elements.push_back(RunElement(8 + i, i % 2 ? 4000 : -3000));
    const Bytes attribute = MakeNonResidentAttribute(0xA0, RunList(elements), 0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(DecodeRunList({attribute.data(), attribute.size()}));
    // Counts run elements, not lists, so the rate stays comparable if the list's length and this
    // factor change together.
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeRunList);

void BM_UpdateSequence(benchmark::State& state)
{
    Bytes block = MakeIndexBlock({MakeLastEntry()});
    for (auto _ : state) {
        // The update sequence is applied in place and the restored block would no longer match its
        // sequence number, so each iteration needs a fresh copy. The copying is part of the
        // measured time.
        Bytes copy = block;
        benchmark::DoNotOptimize(ApplyUpdateSequence(copy));
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_UpdateSequence);

void BM_NameConversion(benchmark::State& state)
{
    // Mixes ASCII, a Latin letter, two CJK characters and a surrogate pair; size() counts UTF-16
    // units, so the pair counts as two.
    const std::u16string name = u"Quarterly report \u00FCber \u65E5\u672C \U0001F600 final (2).docx";
    char out[512];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            PlatformWideToAnsi(reinterpret_cast<const uint16_t*>(name.data()), name.size(), out, 508));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameConversion);

// A name as the listing prints it, from its $FILE_NAME value: the check for
// characters to escape and the conversion, on an ASCII name, a name with
// other characters, and (argument 2) one that needs escapes.
void BM_PrintedName(benchmark::State& state)
{
    // The benchmark's argument indexes this array unchecked: a name added here needs its own Arg
    // below, and an Arg needs a name.
    const std::u16string names[] = {u"document-17-123.txt", u"Quarterly report \u00FCber \u65E5\u672C final (2).docx",
                                    u"innocent\n\tFile Name: injected.exe"};
    const Bytes value = MakeFileNameValue(names[state.range(0)], 1);
    NameBuffer buffer;
    for (auto _ : state) benchmark::DoNotOptimize(PrintedNameText({value.data(), value.size()}, buffer));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintedName)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
