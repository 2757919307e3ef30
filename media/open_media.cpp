// Which form an image is in, told by its first bytes (a fixed VHD by its
// last), never by its name; a raw file is a split set's first piece when
// its name ends as one does and the next piece lies beside it.
#include "media/media.h"

#include <cstring>

#include "media/platform/platform.h"
#include "media/raw_media.h"
#include "media/forms/split_media.h"
#ifdef RAWTREE_EWF
#include "media/forms/ewf_media.h"
#endif
#ifdef RAWTREE_VMDK
#include "media/forms/vmdk_media.h"
#endif
#ifdef RAWTREE_VHDI
#include "media/forms/vhdi_media.h"
#endif
#ifdef RAWTREE_QCOW
#include "media/forms/qcow_media.h"
#endif
#ifdef RAWTREE_AFF
#include "media/forms/aff_media.h"
#endif

namespace {

[[maybe_unused]] bool HasAt(PlatformFile* file, uint64_t offset, const void* signature, size_t size)
{
    uint8_t bytes[32];
    const int saved = PlatformLastError();
    const bool match = size <= sizeof bytes && PlatformReadAt(file, offset, bytes, size) == size &&
                       std::memcmp(bytes, signature, size) == 0;
    PlatformSetLastError(saved);
    return match;
}

using Opener = std::unique_ptr<Media> (*)(const char* path, int& error);

// What a form's reader opened; when it failed, it has said why.
[[maybe_unused]] std::unique_ptr<Media> Opened(PlatformFile* file, const char* path, Opener open,
                                               bool* refusedByItsForm)
{
    PlatformClose(file);
    // Finding the other files probes names that may not exist; the last
    // error stays as it was unless the open fails.
    const int saved = PlatformLastError();
    int error = 0;
    std::unique_ptr<Media> image = open(path, error);
    PlatformSetLastError(image != nullptr ? saved : error);
    if (refusedByItsForm != nullptr) *refusedByItsForm = image == nullptr;
    return image;
}

#ifdef RAWTREE_VHDI
// A fixed VHD is the raw disk with a footer after it, whose cookie starts the last 512 bytes.
bool IsFixedVhd(PlatformFile* file)
{
    uint64_t bytes = 0;
    return PlatformVolumeSize(file, bytes) && bytes > 512 && bytes % 512 == 0 &&
           HasAt(file, bytes - 512, "conectix", 8);
}
#endif

}  // namespace

std::unique_ptr<Media> OpenMedia(const char* path, bool* refusedByItsForm)
{
    if (refusedByItsForm != nullptr) *refusedByItsForm = false;
    PlatformFile* file = PlatformOpenForReading(path);
    if (file == nullptr) return nullptr;
#ifdef RAWTREE_EWF
    if (HasAt(file, 0, EWF_SIGNATURE, sizeof EWF_SIGNATURE)) return Opened(file, path, OpenEwfMedia, refusedByItsForm);
#endif
#ifdef RAWTREE_VMDK
    if (HasAt(file, 0, "KDMV", 4) || HasAt(file, 0, "COWD", 4) || HasAt(file, 0, "# Disk DescriptorFile", 21))
        return Opened(file, path, OpenVmdkMedia, refusedByItsForm);
#endif
#ifdef RAWTREE_VHDI
    if (HasAt(file, 0, "conectix", 8) || HasAt(file, 0, "vhdxfile", 8) || IsFixedVhd(file))
        return Opened(file, path, OpenVhdiMedia, refusedByItsForm);
#endif
#ifdef RAWTREE_QCOW
    if (HasAt(file, 0, "QFI\xFB", 4)) return Opened(file, path, OpenQcowMedia, refusedByItsForm);
#endif
#ifdef RAWTREE_AFF
    if (HasAt(file, 0, AFF_SIGNATURE, sizeof AFF_SIGNATURE)) return Opened(file, path, OpenAffMedia, refusedByItsForm);
#endif
    bool splitRefused = false;
    int splitError = 0;
    if (std::unique_ptr<Media> split = OpenSplitMedia(path, splitRefused, splitError)) {
        PlatformClose(file);
        return split;
    }
    if (splitRefused) {
        PlatformClose(file);
        PlatformSetLastError(splitError);
        if (refusedByItsForm != nullptr) *refusedByItsForm = true;
        return nullptr;
    }
    return RawMedia(file);
}

std::string MediaOpenFailureHint(const char* path, int error) { return PlatformOpenFailureHint(path, error); }
