// AFF images (afflib, affconvert) as media. Built only with RAWTREE_AFF.
#pragma once

#include <memory>

#include "media/media.h"

// "AFF10\r\n\0": the first bytes of an AFF file.
inline constexpr uint8_t AFF_SIGNATURE[8] = {'A', 'F', 'F', '1', '0', '\r', '\n', 0x00};

// Opens the image path names. Says its form on standard error, or why it
// cannot be read; nullptr then, with error the open failure's code.
std::unique_ptr<Media> OpenAffMedia(const char* path, int& error);
