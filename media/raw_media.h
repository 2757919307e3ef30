// A raw image file or device, read through the platform.
#pragma once

#include <memory>

#include "media/media.h"

struct PlatformFile;

// Takes the open file; closes it when done.
std::unique_ptr<Media> RawMedia(PlatformFile* file);
