// Which form an image is in, told by its first bytes, never by its name.
#include "media/media.h"

#include <cstring>

#include "media/platform.h"
#include "media/raw_media.h"
#ifdef RAWTREE_EWF
#include "media/ewf_media.h"
#endif

namespace {

// The last failed open's reader already said why on standard error.
bool openFailureSaid = false;

#ifdef RAWTREE_EWF
bool StartsWith(PlatformFile* file, const uint8_t* signature, size_t size)
{
    uint8_t first[16];
    const int saved = PlatformLastError();
    const bool match = size <= sizeof first && PlatformReadAt(file, 0, first, size) == size &&
                       std::memcmp(first, signature, size) == 0;
    PlatformSetLastError(saved);
    return match;
}
#endif

}  // namespace

std::unique_ptr<Media> OpenMedia(const char* path)
{
    openFailureSaid = false;
    PlatformFile* file = PlatformOpenForReading(path);
    if (file == nullptr) return nullptr;
#ifdef RAWTREE_EWF
    if (StartsWith(file, EWF_SIGNATURE, sizeof EWF_SIGNATURE)) {
        PlatformClose(file);
        // Finding the segments probes for names that do not exist; the last
        // error stays as it was unless the open fails.
        const int saved = PlatformLastError();
        int error = 0;
        std::unique_ptr<Media> image = OpenEwfMedia(path, error);
        PlatformSetLastError(image != nullptr ? saved : error);
        openFailureSaid = image == nullptr;
        return image;
    }
#endif
    return RawMedia(file);
}

std::string MediaOpenFailureHint(const char* path, int error)
{
    if (openFailureSaid) return {};
    return PlatformOpenFailureHint(path, error);
}
