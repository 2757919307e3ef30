#include "media/qcow_media.h"

#include <libqcow.h>

#include <string>
#include <utility>
#include <vector>

#include "media/libyal_chain.h"

namespace {

std::string Message(libqcow_error_t*& error) { return LibyalMessage(error, libqcow_error_sprint, libqcow_error_free); }

struct Qcow {
    using Handle = libqcow_file_t;
    static constexpr const char* kLibrary = "libqcow";

    static Handle* Open(const std::string& path, std::string& why)
    {
        Handle* handle = nullptr;
        libqcow_error_t* error = nullptr;
        if (libqcow_file_initialize(&handle, &error) != 1 ||
            libqcow_file_open(handle, path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
            why = Message(error);
            if (handle != nullptr) libqcow_file_free(&handle, nullptr);
            return nullptr;
        }
        return handle;
    }
    static void Close(Handle* handle)
    {
        libqcow_file_close(handle, nullptr);
        libqcow_file_free(&handle, nullptr);
    }
    static bool MediaSize(Handle* handle, uint64_t& bytes, std::string& why)
    {
        size64_t size = 0;
        libqcow_error_t* error = nullptr;
        if (libqcow_file_get_media_size(handle, &size, &error) != 1) {
            why = Message(error);
            return false;
        }
        bytes = size;
        return true;
    }
    static bool ParentName(Handle* handle, std::string& written, std::string& why)
    {
        written.clear();
        libqcow_error_t* error = nullptr;
        size_t size = 0;
        const int has = libqcow_file_get_utf8_backing_filename_size(handle, &size, &error);
        if (has == -1) {
            why = Message(error);
            return false;
        }
        if (has == 0 || size <= 1) return true;
        if (size > 65536) {
            why = "its backing file's name is " + std::to_string(size) + " bytes long";
            return false;
        }
        std::vector<uint8_t> text(size);
        if (libqcow_file_get_utf8_backing_filename(handle, text.data(), size, &error) != 1) {
            why = Message(error);
            return false;
        }
        written.assign(reinterpret_cast<const char*>(text.data()));
        return true;
    }
    static bool SetParent(Handle* child, Handle* parent, std::string& why)
    {
        libqcow_error_t* error = nullptr;
        if (libqcow_file_set_parent_file(child, parent, &error) == 1) return true;
        why = Message(error);
        return false;
    }
    static int64_t Read(Handle* handle, uint64_t offset, uint8_t* buffer, size_t size, std::string& why)
    {
        libqcow_error_t* error = nullptr;
        const ssize_t got =
            libqcow_file_read_buffer_at_offset(handle, buffer, size, static_cast<off64_t>(offset), &error);
        if (got < 0) why = Message(error);
        libqcow_error_free(&error);
        return got;
    }
};

std::pair<std::string, std::string> Describe(const LibyalChain<Qcow>& chain)
{
    uint32_t version = 0;
    libqcow_file_get_format_version(chain.handles.front(), &version, nullptr);
    if (version == 1) return {"a qcow image", ""};
    return {"a qcow2 image", version >= 2 ? "version " + std::to_string(version) : ""};
}

}  // namespace

std::unique_ptr<Media> OpenQcowMedia(const char* path, int& error)
{
    return OpenLibyalMedia<Qcow>(path, error, Describe);
}
