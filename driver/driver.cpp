#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/backup_boot_sector.h"
#include "driver/boot_sector.h"
#include "driver/platform.h"
#include "driver/volume.h"
#include "walker/data_runs.h"
#include "walker/listing/tree_listing.h"
#include "walker/listing_output.h"
#include "walker/mft.h"
#include "walker/mft_mirror.h"
#include "walker/passes/index_pass.h"
#include "walker/passes/mft_pass.h"
#include "walker/passes/volume_fallback.h"

namespace {

// Room for a walk MAX_DIRECTORY_DEPTH directories deep, sanitizers included.
constexpr size_t kWalkStackBytes = size_t{256} << 20;

struct WalkRun {
    VolumeReader reader;
    std::FILE* out = stdout;
    RunSettings settings;
    uint64_t volumeBytes = 0;
    std::optional<uint64_t> mirrorCluster;  // from a sound boot sector only
    RunEnding ending = RunEnding::Walked;
    std::optional<OutputFailed> outputFailure;  // exceptions do not cross the thread's end
};

unsigned PassThreads(unsigned asked)
{
    if (asked != 0) return asked;
    return std::max(1u, std::thread::hardware_concurrency());
}

// The model of the volume, from the $MFT pass and the index pass.
void BuildModel(WalkRun& run, const MftStream& mft, VolumeModel& model)
{
    const VolumeReader& reader = run.reader;
    // The $MFT fits in the volume, and in the image or device that holds it.
    const std::optional<uint64_t> deviceBytes = VolumeSize(*reader.volume);
    uint64_t mftBound = run.volumeBytes > 0 ? run.volumeBytes : UINT64_MAX;
    mftBound = std::min(mftBound, deviceBytes.value_or(UINT64_MAX));
    const PassSettings settings{run.settings.modelBudget, PassThreads(run.settings.threads)};
    ProgressLine line("reading the volume", run.settings.progress);
    PassProgress progress{&line};
    ReadMftPass(reader, mft, mftBound, model, settings, progress);
    ReadIndexPass(reader, deviceBytes, model, settings, progress);
}

void WalkRootRecord(WalkRun& run)
{
    VolumeReader& reader = run.reader;
    if (run.mirrorCluster) LocateMftMirror(reader, *run.mirrorCluster);
    const MftStream mft = ReadMftStream(reader);
    reader.mftRuns = mft.runs;
    const uint64_t walkedRecordLimit = SaturatingMultiply(
        MftRecordCount(mft, run.volumeBytes, reader.geometry.fileRecordBytes), WALKED_RECORDS_PER_MFT_RECORD);
    VolumeModel model;
    BuildModel(run, mft, model);
    const ListingFallback fallback = VolumeFallback(reader, model);
    TreeListing listing(model, fallback, run.out, {walkedRecordLimit, reader.geometry.fileRecordBytes});
    const bool rootListed = listing.ListRoot();
    // With the root gone, what it held may still be listed as orphans.
    if (!listing.ListOrphans() && !rootListed) run.ending = RunEnding::RootNotFileRecord;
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

RunEnding ListVolume(const char* volumePath, std::FILE* out, const RunSettings& settings)
{
    WriteLine(out, "rawtree: NTFS directory tree from raw sectors");
    VolumeHandle volume;
    if (!OpenVolume(volumePath, volume)) {
        WriteLine(out, "Open Disk Error!  error code is " + std::to_string(VolumeLastError()));
        return RunEnding::OpenFailed;
    }

    const BootSectorInUse boot = ChooseBootSector(volume);
    if (boot.backupOffset)
        std::fprintf(stderr, "rawtree: the boot sector is damaged; using its backup at byte %llu\n",
                     static_cast<unsigned long long>(*boot.backupOffset));
    const ByteSpan bootSector{boot.bytes.data(), boot.bytes.size()};
    WalkRun run;
    run.settings = settings;
    if (boot.sound) run.mirrorCluster = LoadU64(bootSector, BootSector::MftMirrorCluster);
    try {
        WriteLine(out, OemText(bootSector));
        g_MftOffset = MftByteOffset(bootSector);
        const uint64_t mftOffset = static_cast<uint64_t>(g_MftOffset);
        WriteLine(out, HexLine("The First MFT HIGH is ", mftOffset >> 32));
        WriteLine(out, HexLine("The First MFT LOW  is ", mftOffset & 0xFFFFFFFF));

        run.reader.volume = &volume;
        run.reader.geometry = ReadVolumeGeometry(bootSector);
        run.volumeBytes = VolumeByteCount(bootSector);
        run.out = out;
        if (!PlatformRunWithStack(kWalkStackBytes, WalkFromRoot, &run)) WalkFromRoot(&run);
    } catch (const OutputFailed& failure) {
        run.outputFailure = failure;
    }
    CloseVolume(volume);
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

}  // namespace

int RunRawtree(const char* volumePath, std::FILE* out, RunEnding* ending, const RunSettings& settings)
{
    RunEnding result;
    try {
        result = ListVolume(volumePath, out, settings);
        FlushListing(out);
    } catch (const OutputFailed& failure) {
        result = RunEnding::OutputFailed;
        // A pipe whose reader has gone wants no more; anything else is a cut listing.
        if (failure.error != EPIPE)
            std::fprintf(stderr, "rawtree: cannot write the listing: %s\n", std::strerror(failure.error));
    }
    if (ending != nullptr) *ending = result;
    return ExitStatus(result);
}
