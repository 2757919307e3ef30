// qcow and qcow2 images (QEMU) as media, compressed clusters and backing
// files included, read through libqcow. Built only with RAWTREE_QCOW.
#pragma once

#include <memory>

#include "media/media.h"

// Opens the image path names. Says its form on standard error, or why it
// cannot be read; nullptr then, with error the open failure's code.
std::unique_ptr<Media> OpenQcowMedia(const char* path, int& error);
