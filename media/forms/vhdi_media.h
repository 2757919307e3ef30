// VHD (fixed, dynamic, differencing) and VHDX images as media, read through
// libvhdi. Built only with RAWTREE_VHDI.
#pragma once

#include <memory>

#include "media/media.h"

// Opens the image path names. Says its form on standard error, or why it
// cannot be read; nullptr then, with error the open failure's code.
std::unique_ptr<Media> OpenVhdiMedia(const char* path, int& error);
