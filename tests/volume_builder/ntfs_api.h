// The libntfs-3g headers, in the order they need, as C declarations.
#pragma once

// libntfs-3g's headers use these without including them.
#include <stdarg.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/logging.h>
}
