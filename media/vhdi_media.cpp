/*
 * Opens VHD and VHDX images through libvhdi and gives the shared libyal chain code its operations
 * on them. The library's own file is the handle, with no state kept beside it. Failures come back
 * as a false, null or negative result, with the library's message in why. ParentName supplies the
 * name of the image a differencing disk builds on, and SetParent joins the two opened handles.
 */
#include "media/vhdi_media.h"

#include <libvhdi.h>

#include <string>
#include <utility>
#include <vector>

#include "media/libyal_chain.h"

namespace {

std::string Message(libvhdi_error_t*& error) { return LibyalMessage(error, libvhdi_error_sprint, libvhdi_error_free); }

struct Vhdi {
    using Handle = libvhdi_file_t;
    static constexpr const char* kLibrary = "libvhdi";

    static Handle* Open(const std::string& path, std::string& why)
    {
        Handle* handle = nullptr;
        libvhdi_error_t* error = nullptr;
        if (libvhdi_file_initialize(&handle, &error) != 1 ||
            libvhdi_file_open(handle, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
            why = Message(error);
            // Initialize may fail before there is a handle, but after a failed open the handle
            // exists and must be freed.
            if (handle != nullptr) libvhdi_file_free(&handle, nullptr);
            return nullptr;
        }
        return handle;
    }
    static void Close(Handle* handle)
    {
        libvhdi_file_close(handle, nullptr);
        libvhdi_file_free(&handle, nullptr);
    }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        size64_t size = 0;
        libvhdi_error_t* error = nullptr;
        if (libvhdi_file_get_media_size(handle, &size, &error) != 1) {
            why = Message(error);
            return false;
        }
        bytes = size;
        return true;
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        written.clear();
        libvhdi_error_t* error = nullptr;
        size_t size = 0;
        const int has = libvhdi_file_get_utf8_parent_filename_size(handle, &size, &error);
        if (has == -1) {
            why = Message(error);
            return false;
        }
        // The size includes the closing zero byte, so 1 is an empty name. Both cases are a success
        // with written left empty, which tells the caller there is no parent name.
        if (has == 0 || size <= 1) return true;
        // The size comes from the image, so it is bounded before a buffer of that size is
        // allocated.
        if (size > 65536) {
            why = "its parent's name is " + std::to_string(size) + " bytes long";
            return false;
        }
        std::vector<uint8_t> text(size);
        if (libvhdi_file_get_utf8_parent_filename(handle, text.data(), size, &error) != 1) {
            why = Message(error);
            return false;
        }
        // Copies up to the first zero byte, so the terminator counted in size does not end up in
        // the string.
        written.assign(reinterpret_cast<const char*>(text.data()));
        return true;
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libvhdi_error_t* error = nullptr;
        if (libvhdi_file_set_parent_file(child, parent, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        libvhdi_error_t* error = nullptr;
        const ssize_t got =
            libvhdi_file_read_buffer_at_offset(handle, buffer, size, static_cast<off64_t>(offset), &error);
        // The message has to be taken before the error is freed on the next line. A short count is
        // returned as it is, with why untouched.
        if (got < 0) why = Message(error);
        libvhdi_error_free(&error);
        return got;
    }
};

std::pair<std::string, std::string> Describe(const LibyalChain<Vhdi>& chain)
{
    libvhdi_file_t* handle = chain.handles.front();
    // These values stand if the queries below fail, since their results are not checked: an
    // unknown type is described as a VHD image with no detail.
    int fileType = LIBVHDI_FILE_TYPE_UNKNOWN;
    uint32_t diskType = 0;
    libvhdi_file_get_file_type(handle, &fileType, nullptr);
    libvhdi_file_get_disk_type(handle, &diskType, nullptr);
    const std::string what = fileType == LIBVHDI_FILE_TYPE_VHDX ? "a VHDX image" : "a VHD image";
    switch (diskType) {
    case LIBVHDI_DISK_TYPE_FIXED: return {what, "fixed"};
    case LIBVHDI_DISK_TYPE_DYNAMIC: return {what, "dynamic"};
    case LIBVHDI_DISK_TYPE_DIFFERENTIAL: return {what, ""};  // the parent says it
    default: return {what, ""};
    }
}

}  // namespace

std::unique_ptr<Media> OpenVhdiMedia(const char* path, int& error)
{
    return OpenLibyalMedia<Vhdi>(path, error, Describe);
}
