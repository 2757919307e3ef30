// One face for every image form: a raw file or device, or a container read
// through its own library. Everything above it reads bytes at offsets and
// never knows which form it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Media {
public:
    virtual ~Media() = default;

    // The media's size in bytes, when it can be told (a device may not say).
    // Leaves the last error code as it was.
    virtual std::optional<uint64_t> Size() const = 0;

    // Reads up to size bytes at offset. Fewer at the end of the media, and
    // before the first byte that cannot be read (a read error, a unit the
    // image lacks or that is damaged): that read fails as a bad sector does,
    // and the platform's last error tells why. Safe to call from several
    // threads at once.
    virtual size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t size) = 0;

    // Bytes that will be read soon: a form that can start reading them now
    // (a file or device, through the system's read-ahead) does, so that the
    // disk has more than one read to work on. Reads nothing itself.
    virtual void WillRead(uint64_t offset, uint64_t size) { (void)offset, (void)size; }

    // Bytes the run will read later, after those announced with WillRead,
    // in about this order: a form whose reads cost much work of its own (an
    // AFF page checked whole before any of it is read) may begin it on idle
    // processors. Reads nothing itself.
    virtual void WillReadLater(uint64_t offset, uint64_t size) { (void)offset, (void)size; }

    // Reads size bytes at offset only where that needs no disk: all of them
    // from memory the system already holds (the page cache), or fewer, none
    // when the form cannot tell (the default). Never waits for the disk, so a
    // caller may read what is cached on any thread and leave the rest to one
    // ordered reader. Leaves the last error code as it was.
    virtual size_t ReadAtIfCached(uint64_t offset, uint8_t* buffer, size_t size)
    {
        (void)offset, (void)buffer, (void)size;
        return 0;
    }

    // Whether size bytes at offset (4 KiB at most) are in memory already,
    // as ReadAtIfCached gives them, with no work of the form's own (a chunk
    // still to be unpacked is not): a hint for them would be wasted.
    virtual bool IsInMemory(uint64_t offset, size_t size)
    {
        uint8_t probe[4096];
        return size > 0 && size <= sizeof probe && ReadAtIfCached(offset, probe, size) == size;
    }
};

// Opens the media that path names, read-only, telling its form by its
// signature; a form that is read says so on standard error. nullptr when it
// cannot be opened, with PlatformLastError() telling why, and
// *refusedByItsForm (when given) true if the file opened but its form's
// reader refused the image (a part missing, a damaged header) and said why.
std::unique_ptr<Media> OpenMedia(const char* path, bool* refusedByItsForm = nullptr);

// Why OpenMedia(path) failed with error, in one line for standard error, when
// no form's reader has said why itself.
std::string MediaOpenFailureHint(const char* path, int error);
