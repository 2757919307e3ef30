// VMDK images (VMware, qemu-img -O vmdk) as media, read through libvmdk:
// monolithic sparse, stream-optimised, and a descriptor with its extents
// beside it. Built only with RAWTREE_VMDK.
#pragma once

#include <memory>

#include "media/media.h"

// Opens the image path names. Says its form on standard error, or why it
// cannot be read; nullptr then, with error the open failure's code.
std::unique_ptr<Media> OpenVmdkMedia(const char* path, int& error);
