// An image served through bad_sectors_fs (FUSE), its chosen byte ranges
// failing every read that touches them with EIO: the reference for what an
// image that lacks those bytes must list as.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "real_volume.h"

struct BadSectorsMount {
    std::string point;
    bool mounted = false;
    std::string why;  // set when it could not be mounted

    BadSectorsMount(const std::string& image, const std::vector<ByteRange>& bad, const std::string& folder)
        : point(folder + "/mnt")
    {
        if (!std::filesystem::exists("/dev/fuse")) {
            why = "no /dev/fuse here: FUSE cannot serve the image";
            return;
        }
        const std::string ranges = folder + "/ranges";
        {
            std::ofstream out(ranges);
            for (const ByteRange& range : bad) out << range.offset << ' ' << range.length << '\n';
        }
        std::filesystem::create_directory(point);
        const CommandResult run = RunCommand(Quote(BAD_SECTORS_FS) + " " + Quote(image) + " " + Quote(ranges) + " " +
                                             Quote(point) + " -o ro 2>&1");
        mounted = run.exitCode == 0;
        if (!mounted) why = "bad_sectors_fs: " + run.output;
    }
    ~BadSectorsMount()
    {
        if (mounted) RunCommand("fusermount3 -u " + Quote(point) + " 2>&1 || umount " + Quote(point) + " 2>&1");
    }
    BadSectorsMount(const BadSectorsMount&) = delete;
    BadSectorsMount& operator=(const BadSectorsMount&) = delete;

    std::string Image() const { return point + "/image"; }
    // FUSE refused here for want of permission: the test cannot run.
    bool Refused() const
    {
        return why.find("/dev/fuse") != std::string::npos || why.find("ermission denied") != std::string::npos ||
               why.find("not permitted") != std::string::npos;
    }
};
