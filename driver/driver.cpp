#include "driver/driver.h"

#include <vector>

#include "driver/boot_sector.h"
#include "driver/platform.h"
#include "driver/volume.h"
#include "walker/attribute.h"
#include "walker/file_record.h"
#include "walker/mft.h"

namespace {

// Room for a walk MAX_DIRECTORY_DEPTH directories deep, sanitizers included.
constexpr size_t kWalkStackBytes = size_t{256} << 20;

struct WalkRun {
    WalkContext walk;
    int status = EXIT_WALKED;
};

// Everything that reads the volume past the boot sector runs here, under the
// one catch-all: a failure at any depth ends the walk with one line.
void WalkFromRoot(void* context)
{
    WalkRun& run = *static_cast<WalkRun*>(context);
    WalkContext& walk = run.walk;
    try {
        walk.mftRuns = ReadMftRuns(walk);
        const std::vector<uint8_t> root = ReadFileRecord(walk, ROOT_RECORD_NUMBER);
        const ByteSpan rootRecord{root.data(), root.size()};
        walk.depth = 1;
        AnalyseFileRecord(walk, ROOT_RECORD_NUMBER, rootRecord);
        if (!HasFileRecordSignature(rootRecord)) run.status = EXIT_WALK_FAILED;
    } catch (...) {
        std::fprintf(walk.out, "Unkown Error!error code %d\n", VolumeLastError());
        run.status = EXIT_WALK_FAILED;
    }
}

}  // namespace

int RunRawtree(const char* volumePath, std::FILE* out)
{
    std::fprintf(out, "rawtree: NTFS directory tree from raw sectors\n");
    VolumeHandle volume;
    if (!OpenVolume(volumePath, volume)) {
        std::fprintf(out, "Open Disk Error!  error code is %d\n", VolumeLastError());
        return EXIT_OPEN_FAILED;
    }

    const std::vector<uint8_t> boot = ReadVolume(volume, 0, BOOT_SECTOR_SIZE);
    const ByteSpan bootSector{boot.data(), boot.size()};
    std::fprintf(out, "%s\n", OemText(bootSector).c_str());
    g_MftOffset = MftByteOffset(bootSector);
    const uint64_t mftOffset = static_cast<uint64_t>(g_MftOffset);
    std::fprintf(out, "The First MFT HIGH is 0x%08X\nThe First MFT LOW  is 0x%08X\n",
                 static_cast<unsigned>(mftOffset >> 32), static_cast<unsigned>(mftOffset & 0xFFFFFFFF));

    WalkRun run;
    run.walk.volume = &volume;
    run.walk.geometry = ReadVolumeGeometry(bootSector);
    run.walk.out = out;
    if (!PlatformRunWithStack(kWalkStackBytes, WalkFromRoot, &run)) WalkFromRoot(&run);

    CloseVolume(volume);
    return run.status;
}
