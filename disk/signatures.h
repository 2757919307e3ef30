// What an image or partition that is not NTFS holds, as its signatures show:
// a container format whose raw contents need exposing first, another file
// system, or an encrypted volume.
#pragma once

#include "media/volume.h"

enum class ContentKind {
    Unknown,
    // Containers, which hold a raw image in their own format.
    Ewf,
    Aff,
    Qcow,
    Vhd,
    Vhdx,
    Vmdk,
    Vdi,
    // File systems other than NTFS, and encrypted volumes.
    Ext,
    Fat,
    ExFat,
    Xfs,
    Btrfs,
    ReFs,
    BitLocker,
    Luks,
};

// Reads the few places that the formats above mark, all in the volume's
// first 68 KiB.
ContentKind IdentifyContents(const VolumeHandle& volume);

bool IsContainer(ContentKind kind);
bool IsFileSystem(ContentKind kind);  // other than NTFS; not a container, not encrypted

// What it is, with its article: "an ext2/3/4 file system", "a qcow2 image".
// Empty for Unknown.
const char* ContentName(ContentKind kind);

// For a container or an encrypted volume: how to reach the raw volume inside,
// a clause that follows a semicolon. Empty for the others.
const char* ContentRemedy(ContentKind kind);
