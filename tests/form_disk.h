// The disk that the image form tests put in every form: an MBR disk holding
// one NTFS partition at 1 MiB, made by mkntfs, the volume builder and sfdisk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "real_volume.h"

inline constexpr uint64_t kFormDiskBytes = uint64_t{26} << 20;

// Makes the disk in dir and sets disk to its path; a failure fails the
// caller's test (wrap it in ASSERT_NO_FATAL_FAILURE).
inline void BuildFormDisk(const std::string& dir, std::string& disk)
{
    const std::string volume = dir + "/volume.img";
    const CommandResult built = BuildVolume(volume, {24, 4096, 512, "mixed 1", true});
    ASSERT_EQ(built.exitCode, 0) << built.output;
    disk = dir + "/disk.raw";
    Shell("truncate -s " + std::to_string(kFormDiskBytes) + " " + Quote(disk) +
          " && printf 'label: dos\\nstart=2048, size=49152, type=7\\n' | " SFDISK " -q " + Quote(disk) +
          " && dd if=" + Quote(volume) + " of=" + Quote(disk) + " bs=1M seek=1 conv=notrunc,sparse status=none");
}
