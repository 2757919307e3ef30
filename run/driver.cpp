#include "run/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot/backup_boot_sector.h"
#include "boot/boot_sector.h"
#include "disk/partition_table.h"
#include "media/form_media.h"
#include "media/media.h"
#include "media/platform/platform.h"
#include "disk/signatures.h"
#include "disk/volume_search.h"
#include "media/volume.h"
#include "ntfs/data_runs.h"
#include "walker/listing/tree_listing.h"
#include "walker/listing/listing_output.h"
#include "ntfs/mft.h"
#include "ntfs/mft_mirror.h"
#include "walker/passes/index_pass.h"
#include "walker/passes/mft_pass.h"
#include "walker/passes/mft_scan.h"
#include "walker/passes/volume_fallback.h"

namespace {

// Room for a walk MAX_DIRECTORY_DEPTH directories deep, sanitizers included.
constexpr size_t kWalkStackBytes = size_t{256} << 20;

struct WalkRun {
    VolumeReader reader;
    std::FILE* out = stdout;
    RunSettings settings;
    uint64_t volumeBytes = 0;
    std::optional<uint64_t> mirrorCluster;  // from a boot sector whose fields are sound
    RunEnding ending = RunEnding::Walked;
    std::optional<OutputFailed> outputFailure;  // exceptions do not cross the thread's end
};

// Parsing bounds the passes. Warm on 15 cores, 6 workers against 4 took the
// 1,000,000-name volumes from 924 to 832 ms (bench) and 976 to 821 ms (dirs);
// since the passes' threads wait less, 6 against 4 took the 300,000-name
// ones from 88 to 78 ms (bench) and 107 to 96 ms (dirs), and 8 against 6
// bench-1m from 231 to 213 ms, each for 1 to 1.5 MiB more at peak and a tenth
// more CPU time. Ten against six, in batches of 512 KiB, took bench-300k to
// 0.93 and dirs-300k to 0.89 of the time, at the same peak and an eighth more CPU.
constexpr unsigned kPassThreads = 4;
constexpr unsigned kPassThreadsOnAMidMft = 10;
constexpr uint64_t kMidMftRecords = 250000;
constexpr unsigned kPassThreadsOnALargeMft = 8;
constexpr uint64_t kLargeMftRecords = 800000;
// A thread no fewer records than this, so that a small volume does not pay
// for threads it cannot use: at 10,000 names four threads took twice the
// CPU of one (15 against 6 ms), in the same wall time.
constexpr uint64_t kLeastRecordsPerThread = 16384;

unsigned PassThreads(unsigned asked, uint64_t mftRecords)
{
    if (asked != 0) return asked;
    const unsigned most = mftRecords >= kLargeMftRecords ? kPassThreadsOnALargeMft
                          : mftRecords >= kMidMftRecords ? kPassThreadsOnAMidMft
                                                         : kPassThreads;
    const uint64_t usable = std::max<uint64_t>(1, mftRecords / kLeastRecordsPerThread);
    return std::clamp(PlatformProcessorCount(), 1u, static_cast<unsigned>(std::min<uint64_t>(most, usable)));
}

// The planned listing takes about twice the CPU of the entry-by-entry walk,
// on threads of its own. Warm at 1,000,000 names it took 185 against 256 ms
// on three processors, and 287 against 277 ms on two: it pays from three
// threads, those of the processors the volume's records can use.
constexpr unsigned kLeastThreadsToPlan = 3;

bool PlanTheListing(const RunSettings& settings, unsigned threads)
{
    if (settings.entryByEntry) return false;
    return settings.threads != 0 || threads >= kLeastThreadsToPlan;
}

// The model of the volume, from the $MFT pass and the index pass.
void BuildModel(WalkRun& run, const MftStream& mft, VolumeModel& model)
{
    const VolumeReader& reader = run.reader;
    // The $MFT fits in the volume, and in the image or device that holds it.
    // A volume that runs past the end of an image cut short keeps its size:
    // the records past the end read as bad sectors, and count as unreadable.
    const std::optional<uint64_t> deviceBytes = VolumeSize(*reader.volume);
    uint64_t mftBound = run.volumeBytes > 0 ? run.volumeBytes : UINT64_MAX;
    mftBound = std::min(mftBound, deviceBytes.value_or(UINT64_MAX));
    const uint64_t records = MftRecordCount(mft, run.volumeBytes, reader.geometry.fileRecordBytes);
    const PassSettings settings{run.settings.modelBudget, PassThreads(run.settings.threads, records),
                                run.settings.stages};
    ProgressLine line("reading the volume", run.settings.progress);
    PassProgress progress{&line};
    const size_t linkBytes = ReadMftPass(reader, mft, mftBound, model, settings, progress);
    ReadIndexPass(reader, deviceBytes, model, settings, progress);
    // The index pass's working memory, freed among the model's blocks, is not taken twice.
    PlatformReturnFreedMemory();
    BuildParentLinks(model, linkBytes, settings);
}

void Say(std::FILE* out, const RunSettings& settings, const std::string& text);

// The rebuild's places take at most the model's budget, and some room when
// the model takes none; they are freed before the model is built.
constexpr size_t kLeastRebuildBytes = size_t{64} << 20;

std::string RebuiltText(const RebuiltMft& rebuilt, const MftScan& scan)
{
    std::string text = "both copies of record 0, the $MFT's own, are unsound; ";
    if (rebuilt.placedRecords == 0)
        return text + "no record found on the volume places the rest of the $MFT, which is read on from the boot "
                      "sector's $MFT offset";
    const size_t runs = static_cast<size_t>(std::count_if(rebuilt.runs.begin(), rebuilt.runs.end(),
                                                          [](const ClusterRun& run) { return !run.isHole; }));
    text += "the $MFT rebuilt from its records found on the volume: " + GroupedNumber(rebuilt.placedRecords) +
            " record" + (rebuilt.placedRecords == 1 ? "" : "s") + " placed, in " + GroupedNumber(runs) + " run" +
            (runs == 1 ? "" : "s");
    if (scan.fullAt)
        text += "; the volume past byte " + GroupedNumber(*scan.fullAt) + " was not searched (memory budget)";
    return text;
}

// With no sound copy of record 0 the $MFT's runs are unknown: they come from
// its records where they lie, read in one sweep of the volume. Only for a
// sound boot sector, which places unit 0 and gives the geometry.
std::optional<MftStream> RebuildLostMft(WalkRun& run)
{
    VolumeReader& reader = run.reader;
    if (!run.mirrorCluster || ReadVolumeRecord(reader, MFT_RECORD_NUMBER).sound) return std::nullopt;
    const VolumeGeometry& geometry = reader.geometry;
    const uint64_t held = VolumeHeldBytes(*reader.volume).value_or(run.volumeBytes);
    const MftMapShape shape{geometry.clusterBytes, geometry.fileRecordBytes,
                            static_cast<uint64_t>(geometry.mftOffset) / geometry.clusterBytes, run.volumeBytes,
                            *run.mirrorCluster, reader.mirroredRecords};
    const PassSettings settings{0, PassThreads(run.settings.threads, 0), run.settings.stages};
    MftScan scan;
    RebuiltMft rebuilt;
    {
        ProgressLine line("looking for the $MFT's records", run.settings.progress);
        PassProgress progress{&line};
        const size_t roomBytes = std::max(run.settings.modelBudget, kLeastRebuildBytes);
        scan = ScanForMftRecords(reader, shape, std::min(run.volumeBytes, held), roomBytes, settings, progress);
        rebuilt = RebuildMftRuns(reader, scan.places, shape, roomBytes / 2);
        scan.places = {};
    }
    Say(run.out, run.settings, RebuiltText(rebuilt, scan));
    if (rebuilt.placedRecords == 0) return std::nullopt;
    reader.mftRunsOnly = true;
    const uint64_t bytes = SaturatingMultiply(rebuilt.units, shape.UnitBytes());
    return MftStream{std::move(rebuilt.runs), bytes, bytes};
}

void WalkRootRecord(WalkRun& run)
{
    VolumeReader& reader = run.reader;
    if (run.mirrorCluster) LocateMftMirror(reader, *run.mirrorCluster);
    std::optional<MftStream> rebuilt = RebuildLostMft(run);
    const MftStream mft = rebuilt ? std::move(*rebuilt) : ReadMftStream(reader);
    reader.mftRuns = mft.runs;
    const uint64_t mftRecords = MftRecordCount(mft, run.volumeBytes, reader.geometry.fileRecordBytes);
    const uint64_t walkedRecordLimit = SaturatingMultiply(mftRecords, WALKED_RECORDS_PER_MFT_RECORD);
    VolumeModel model;
    BuildModel(run, mft, model);
    const ListingFallback fallback = VolumeFallback(reader, model);
    const StageTimer timer(run.settings.stages, Stage::Listing, true);
    const unsigned threads = PassThreads(run.settings.threads, mftRecords);
    TreeListing listing(model, fallback, run.out,
                        {walkedRecordLimit, reader.geometry.fileRecordBytes, threads, PlanTheListing(run.settings, threads),
                         run.settings.listingChunkEntries, run.settings.stages});
    const bool rootListed = listing.ListRoot();
    // With the root gone, what it held may still be listed as orphans.
    if (!listing.ListOrphans() && !rootListed) run.ending = RunEnding::RootNotFileRecord;
    if (const uint64_t named = listing.NamedByEntries(); named > 0)
        Say(run.out, run.settings,
            GroupedNumber(named) +
                (named == 1 ? " index entry names a record that holds no $FILE_NAME; it is listed under the entry's name"
                            : " index entries name records that hold no $FILE_NAME; each is listed under its entry's name"));
}

// Everything that reads the volume past the boot sector runs here, under the
// one catch-all: a failure at any depth ends the walk with one line. A line
// that cannot be written is not such a failure: nothing more could be said.
void WalkFromRoot(void* context)
{
    WalkRun& run = *static_cast<WalkRun*>(context);
    int lastError = 0;
    try {
        WalkRootRecord(run);
        return;
    } catch (const OutputFailed& failure) {
        run.outputFailure = failure;
        return;
    } catch (const WalkedRecordLimitReached&) {
        lastError = VolumeLastError();
        run.ending = RunEnding::WalkedRecordLimit;
    } catch (...) {
        lastError = VolumeLastError();
        run.ending = RunEnding::WalkFailed;
    }
    try {
        WriteLine(run.out, "Unkown Error!error code " + std::to_string(lastError));
    } catch (const OutputFailed& failure) {
        run.outputFailure = failure;
    }
}

std::string HexLine(const char* label, uint64_t value)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s0x%08X", label, static_cast<unsigned>(value));
    return line;
}

// One line on standard error, after the listing's lines so far, so that the
// two keep their order when they go to the same file.
void Say(std::FILE* out, const RunSettings& settings, const std::string& text)
{
    if (settings.notes == nullptr) return;
    FlushListing(out);
    std::fprintf(settings.notes, "rawtree: %s\n", text.c_str());
}

std::string MissingBytesText(uint64_t missing)
{
    return " runs " + GroupedNumber(missing) + " byte" + (missing == 1 ? "" : "s") +
           " past the end of the image; they read as bad sectors";
}

// Lists one volume, the whole image or device or a window onto a partition:
// the boot sector's lines and the walk.
RunEnding ListOneVolume(const VolumeHandle& whole, const BootSectorInUse& boot, std::FILE* out,
                        const RunSettings& settings)
{
    if (boot.backupOffset)
        Say(out, settings, "the boot sector is damaged; using its backup at byte " + GroupedNumber(*boot.backupOffset));
    const ByteSpan bootSector{boot.bytes.data(), boot.bytes.size()};
    WalkRun run;
    run.settings = settings;
    // Fields sound but record 0 in neither copy: the $MFT is rebuilt (RebuildLostMft).
    if (boot.sound || HasSoundBootFields(bootSector, VolumeSize(whole)))
        run.mirrorCluster = LoadU64(bootSector, BootSector::MftMirrorCluster);
    WriteLine(out, OemText(bootSector));
    run.reader.geometry = ReadVolumeGeometry(bootSector);
    const uint64_t mftOffset = static_cast<uint64_t>(run.reader.geometry.mftOffset);
    WriteLine(out, HexLine("The First MFT HIGH is ", mftOffset >> 32));
    WriteLine(out, HexLine("The First MFT LOW  is ", mftOffset & 0xFFFFFFFF));
    run.volumeBytes = VolumeByteCount(bootSector);
    // A volume image cut short is read to the volume's own end, the bytes
    // past the image's reading as bad sectors. A partition's window has its
    // table's size already.
    VolumeHandle volume = whole;
    if (!whole.byteCount && whole.mediaBytes && boot.sound && run.volumeBytes > *whole.mediaBytes) {
        volume = VolumeWindow(whole, 0, run.volumeBytes);
        Say(out, settings, "the volume" + MissingBytesText(VolumeMissingBytes(volume)));
    }
    run.reader.volume = &volume;
    run.out = out;
    if (!PlatformRunWithStack(kWalkStackBytes, WalkFromRoot, &run)) WalkFromRoot(&run);
    if (run.outputFailure) throw *run.outputFailure;
    return run.ending;
}

int ExitStatus(RunEnding ending)
{
    switch (ending) {
    case RunEnding::Walked:
        return EXIT_WALKED;
    case RunEnding::OpenFailed:
        return EXIT_OPEN_FAILED;
    case RunEnding::OutputFailed:
        return EXIT_OUTPUT_FAILED;
    default:
        return EXIT_WALK_FAILED;
    }
}

// The worse of two partitions' endings: the higher status, and among those
// of status 2 a failure before a bound, before a root that is no record.
RunEnding Worse(RunEnding a, RunEnding b)
{
    auto rank = [](RunEnding ending) {
        const int status = ExitStatus(ending);
        if (ending == RunEnding::WalkFailed) return 3 * status + 2;
        if (ending == RunEnding::WalkedRecordLimit) return 3 * status + 1;
        return 3 * status;
    };
    return rank(b) > rank(a) ? b : a;
}

// ---------------------------------------------------------------------------
// A disk whose first sector is no NTFS boot sector.

// What an image, device or partition that is not NTFS holds, where its
// signatures tell.
std::string WhatItHolds(ContentKind kind, bool sayNotNtfs)
{
    if (kind == ContentKind::Unknown) return sayNotNtfs ? "not NTFS" : "";
    return std::string(ContentName(kind)) + (IsFileSystem(kind) && sayNotNtfs ? ", not NTFS" : "");
}

// The line for a first sector that is not NTFS, with no backup boot sector
// and no partition table: what the image is, when its signatures tell. None
// for a damaged NTFS boot sector, which serves as read.
std::optional<std::string> NotNtfsHint(const VolumeHandle& volume, ByteSpan firstSector, const char* volumePath)
{
    const std::string name = volumePath;
    if (VolumeSize(volume) == uint64_t{0}) return name + " is empty";
    if (std::memcmp(firstSector.data + BootSector::OemId, NTFS_OEM_ID, sizeof NTFS_OEM_ID) == 0) return std::nullopt;
    const ContentKind kind = IdentifyContents(volume);
    if (kind == ContentKind::Unknown) return "the first sector of " + name + " is not an NTFS boot sector";
    if (IsContainer(kind)) return name + " is " + ContentName(kind) + ", not a raw image; " + ContentRemedy(kind);
    if (IsFileSystem(kind)) return name + " holds " + ContentName(kind) + ", not NTFS";
    return name + " holds " + ContentName(kind) + "; " + ContentRemedy(kind);
}

struct PartitionFinding {
    const Partition* partition;
    VolumeHandle window;
    std::optional<BootSectorInUse> boot;  // set for an NTFS partition
    ContentKind kind = ContentKind::Unknown;
};

// An NTFS partition has a sound boot sector, its first or the backup at its
// end. One that its signatures show to be something else is not searched for
// a backup.
PartitionFinding Examine(const VolumeHandle& disk, const Partition& partition)
{
    PartitionFinding finding{&partition, VolumeWindow(disk, partition.firstByte, partition.byteCount), std::nullopt,
                             ContentKind::Unknown};
    if (!partition.problem.empty()) return finding;
    const std::vector<uint8_t> first = ReadVolume(finding.window, 0, BOOT_SECTOR_SIZE);
    if (!IsSoundBootSector(finding.window, ByteSpan{first.data(), first.size()}, VolumeSize(finding.window))) {
        finding.kind = IdentifyContents(finding.window);
        if (finding.kind != ContentKind::Unknown) return finding;
    }
    BootSectorInUse boot = ChooseBootSector(finding.window);
    if (boot.sound) finding.boot = std::move(boot);
    return finding;
}

// What a partition passed over is, or why it is.
std::string PassedOverText(const PartitionFinding& finding, bool sayNotNtfs)
{
    const Partition& partition = *finding.partition;
    const std::string what = partition.problem.empty() ? WhatItHolds(finding.kind, sayNotNtfs) : partition.problem;
    // Cut short before its boot sector or its $MFT could be told apart.
    const std::string cut = partition.missingBytes > 0 ? " (it" + MissingBytesText(partition.missingBytes) + ")" : "";
    return (what.empty() ? partition.type : partition.type + ", " + what) + cut;
}

std::string PartitionName(const PartitionTable& table, const Partition& partition)
{
    return "partition " + std::to_string(partition.number) + " of the disk's " + SchemeName(table.scheme) +
           ", at byte " + GroupedNumber(partition.firstByte);
}

std::vector<PartitionFinding> ExaminePartitions(const VolumeHandle& disk, const PartitionTable& table)
{
    std::vector<PartitionFinding> findings;
    for (const Partition& partition : table.partitions) findings.push_back(Examine(disk, partition));
    return findings;
}

bool AnyNtfs(const std::vector<PartitionFinding>& findings)
{
    return std::any_of(findings.begin(), findings.end(), [](const PartitionFinding& f) { return f.boot.has_value(); });
}

// Lists each NTFS partition of the table in order; none when it has none.
std::optional<RunEnding> ListPartitions(const PartitionTable& table, const std::vector<PartitionFinding>& findings,
                                        std::FILE* out, const RunSettings& settings)
{
    const std::string scheme = SchemeName(table.scheme);
    for (const std::string& note : table.notes) Say(out, settings, "the disk's " + scheme + ": " + note);
    if (!AnyNtfs(findings)) {
        std::string line = "the disk's " + scheme + " holds no NTFS partition";
        if (findings.empty()) line += ", and no partition at all";
        for (size_t i = 0; i < findings.size(); ++i) {
            const Partition& partition = *findings[i].partition;
            line += (i == 0 ? ": partition " : "; partition ") + std::to_string(partition.number) + " at byte " +
                    GroupedNumber(partition.firstByte) + ", " + PassedOverText(findings[i], false);
        }
        Say(out, settings, line);
        return std::nullopt;
    }
    RunEnding worst = RunEnding::Walked;
    for (const PartitionFinding& finding : findings) {
        const std::string name = PartitionName(table, *finding.partition);
        if (!finding.boot) {
            Say(out, settings, name + ": " + PassedOverText(finding, true) + "; passed over");
            continue;
        }
        Say(out, settings, name + ": listing it");
        if (finding.partition->missingBytes > 0)
            Say(out, settings,
                "partition " + std::to_string(finding.partition->number) + " of the disk's " + scheme +
                    MissingBytesText(finding.partition->missingBytes));
        worst = Worse(worst, ListOneVolume(finding.window, *finding.boot, out, settings));
    }
    return worst;
}

// ---------------------------------------------------------------------------
// A disk whose partition table is lost, or leads to no NTFS: the volumes a
// search finds where partitioning tools put them.

std::string FoundVolumesText(const VolumeSearch& search, bool tableFound)
{
    const size_t count = search.volumes.size();
    std::string line = tableFound ? "" : "no partition table was found; ";
    line += "searching the disk found " + std::to_string(count) + " NTFS volume" + (count == 1 ? "" : "s") + ":";
    for (size_t i = 0; i < count; ++i)
        line += std::string(i == 0 ? " " : "; ") + "at byte " + GroupedNumber(search.volumes[i].firstByte) + ", of " +
                GroupedNumber(search.volumes[i].byteCount) + " bytes";
    if (search.budgetSpent)
        line += "; the search ended at its budget of " + GroupedNumber(VOLUME_SEARCH_MAX_READS) + " reads";
    return line;
}

// A first sector with the NTFS name is a damaged volume's own, and one whose
// signatures name a file system or container tells what the image is: what
// lies inside them on a 1 MiB boundary is a file's bytes, not a volume.
bool MaySearch(const VolumeHandle& disk, const BootSectorInUse& boot)
{
    if (std::memcmp(boot.bytes.data() + BootSector::OemId, NTFS_OEM_ID, sizeof NTFS_OEM_ID) == 0) return false;
    return IdentifyContents(disk) == ContentKind::Unknown;
}

// The partitions of a table that another file system, a container or an
// encrypted volume fills, where its signatures tell.
std::vector<PassedOverStretch> OtherContents(const VolumeHandle& disk, const PartitionTable& table)
{
    std::vector<PassedOverStretch> stretches;
    for (const Partition& partition : table.partitions) {
        const VolumeHandle window = VolumeWindow(disk, partition.firstByte, partition.byteCount);
        if (!partition.problem.empty() || IdentifyContents(window) == ContentKind::Unknown) continue;
        stretches.push_back({partition.firstByte,
                             partition.firstByte + std::min(partition.byteCount, UINT64_MAX - partition.firstByte)});
    }
    return stretches;
}

// Lists each volume the search finds, in disk order; none when it finds none.
std::optional<RunEnding> ListFoundVolumes(const VolumeHandle& disk, const BootSectorInUse& boot,
                                          const std::vector<PassedOverStretch>& passOver, bool tableFound,
                                          std::FILE* out, const RunSettings& settings)
{
    const std::optional<uint64_t> diskBytes = VolumeSize(disk);
    if (!diskBytes || !MaySearch(disk, boot)) return std::nullopt;
    const VolumeSearch search = SearchForVolumes(disk, *diskBytes, passOver, boot.backupsOfLaterVolumes);
    if (search.volumes.empty()) return std::nullopt;
    Say(out, settings, FoundVolumesText(search, tableFound));
    RunEnding worst = RunEnding::Walked;
    for (size_t i = 0; i < search.volumes.size(); ++i) {
        const FoundVolume& found = search.volumes[i];
        const std::string name = "NTFS volume " + std::to_string(i + 1) + " found";
        Say(out, settings, name + ", at byte " + GroupedNumber(found.firstByte) + ": listing it");
        const VolumeHandle window = VolumeWindow(disk, found.firstByte, found.byteCount);
        if (const uint64_t missing = VolumeMissingBytes(window); missing > 0)
            Say(out, settings, name + MissingBytesText(missing));
        const BootSectorInUse volumeBoot{found.bootSector, true, found.backupOffset, {}};
        worst = Worse(worst, ListOneVolume(window, volumeBoot, out, settings));
    }
    return worst;
}

// Closes the volume however the run ends.
struct ClosesVolume {
    VolumeHandle& volume;
    ~ClosesVolume() { CloseVolume(volume); }
};

RunEnding ListVolume(const char* volumePath, std::FILE* out, const RunSettings& settings)
{
    WriteLine(out, "rawtree: NTFS directory tree from raw sectors");
    VolumeHandle volume;
    bool refusedByItsForm = false;
    if (!OpenVolume(volumePath, volume, &refusedByItsForm)) {
        const int error = VolumeLastError();
        WriteLine(out, "Open Disk Error!  error code is " + std::to_string(error));
        if (refusedByItsForm) return RunEnding::ImageRefused;
        const std::string why = MediaOpenFailureHint(volumePath, error);
        if (!why.empty()) Say(out, settings, why);
        return RunEnding::OpenFailed;
    }
    const ClosesVolume closes{volume};

    if (const BootSectorInUse first = FirstBootSector(volume); first.sound)
        return ListOneVolume(volume, first, out, settings);
    const std::optional<uint64_t> diskBytes = VolumeSize(volume);
    const std::optional<PartitionTable> table = diskBytes ? ReadPartitionTable(volume, *diskBytes) : std::nullopt;
    // A table that leads to NTFS is listed before the disk's last 64 MiB are
    // searched for a backup, which it would never use.
    const std::vector<PartitionFinding> findings = table ? ExaminePartitions(volume, *table)
                                                         : std::vector<PartitionFinding>{};
    if (table && AnyNtfs(findings)) return *ListPartitions(*table, findings, out, settings);
    const BootSectorInUse boot = ChooseBootSector(volume);
    if (boot.sound) return ListOneVolume(volume, boot, out, settings);
    if (!table) {
        if (std::optional<RunEnding> ending = ListFoundVolumes(volume, boot, {}, false, out, settings))
            return *ending;
        if (std::optional<std::string> hint =
                NotNtfsHint(volume, ByteSpan{boot.bytes.data(), boot.bytes.size()}, volumePath))
            Say(out, settings, *hint);
    } else {
        ListPartitions(*table, findings, out, settings);
        if (std::optional<RunEnding> found =
                ListFoundVolumes(volume, boot, OtherContents(volume, *table), true, out, settings))
            return *found;
    }
    return ListOneVolume(volume, boot, out, settings);
}

}  // namespace

int RunRawtree(const char* volumePath, std::FILE* out, RunEnding* ending, const RunSettings& settings)
{
    PlatformShareHeapArenas();
    RunEnding result;
    try {
        result = ListVolume(volumePath, out, settings);
        FlushListing(out);
    } catch (const OutputFailed& failure) {
        result = RunEnding::OutputFailed;
        // A pipe whose reader has gone wants no more; anything else is a cut listing.
        if (failure.error != EPIPE && settings.notes != nullptr)
            std::fprintf(settings.notes, "rawtree: cannot write the listing: %s\n", std::strerror(failure.error));
    }
    if (ending != nullptr) *ending = result;
    return ExitStatus(result);
}
