#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/backup_boot_sector.h"
#include "driver/boot_sector.h"
#include "driver/platform.h"
#include "driver/volume.h"
#include "walker/attribute.h"
#include "walker/data_runs.h"
#include "walker/file_record.h"
#include "walker/listing_output.h"
#include "walker/mft.h"
#include "walker/mft_pass.h"
#include "walker/mft_mirror.h"

namespace {

// Room for a walk MAX_DIRECTORY_DEPTH directories deep, sanitizers included.
constexpr size_t kWalkStackBytes = size_t{256} << 20;

struct WalkRun {
    WalkContext walk;
    RunSettings settings;
    uint64_t volumeBytes = 0;
    std::optional<uint64_t> mirrorCluster;  // from a sound boot sector only
    RunEnding ending = RunEnding::Walked;
    std::optional<OutputFailed> outputFailure;  // exceptions do not cross the thread's end
};

void WalkRootRecord(WalkRun& run)
{
    WalkContext& walk = run.walk;
    if (run.mirrorCluster) LocateMftMirror(walk, *run.mirrorCluster);
    const MftStream mft = ReadMftStream(walk);
    walk.mftRuns = mft.runs;
    walk.walkedRecordLimit = SaturatingMultiply(
        MftRecordCount(mft, run.volumeBytes, walk.geometry.fileRecordBytes), WALKED_RECORDS_PER_MFT_RECORD);
    // The $MFT fits in the volume, and in the image or device that holds it.
    uint64_t mftBound = run.volumeBytes > 0 ? run.volumeBytes : UINT64_MAX;
    mftBound = std::min(mftBound, VolumeSize(*walk.volume).value_or(UINT64_MAX));
    ReadMftInOnePass(walk, mft, mftBound, run.settings.mftTableBudget);
    const std::vector<uint8_t> root = ReadFileRecord(walk, ROOT_RECORD_NUMBER);
    const ByteSpan rootRecord{root.data(), root.size()};
    walk.depth = 1;
    AnalyseFileRecord(walk, ROOT_RECORD_NUMBER, rootRecord);
    if (!HasFileRecordSignature(rootRecord)) run.ending = RunEnding::RootNotFileRecord;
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
        WriteLine(run.walk.out, "Unkown Error!error code " + std::to_string(lastError));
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

        run.walk.volume = &volume;
        run.walk.geometry = ReadVolumeGeometry(bootSector);
        run.volumeBytes = VolumeByteCount(bootSector);
        run.walk.out = out;
        run.walk.progress = settings.progress;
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
