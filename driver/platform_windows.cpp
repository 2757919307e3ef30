// KERNEL32 volume access and the ANSI code page conversion.
#include "driver/platform.h"

#include <io.h>
#include <windows.h>

#include <cstring>
#include <vector>

// Reads a raw volume at any offset and size through Win32 calls. PlatformReadAt widens a request
// to 4096-byte bounds, has ReadAligned fetch that range and copies out the part asked for. The
// object that PlatformOpenForReading allocates owns the handle until PlatformClose frees both.
struct PlatformFile {
    HANDLE handle;
};

PlatformFile* PlatformOpenForReading(const char* path)
{
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return new PlatformFile{handle};
}

namespace {

// Raw volumes accept only whole sectors at sector offsets; 4096 covers every
// sector size in use.
constexpr uint64_t kAlignment = 4096;

size_t ReadAligned(HANDLE handle, uint64_t offset, uint8_t* buffer, size_t size)
{
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    // The seek and the reads below share the handle's one file pointer, so calls on the same
    // handle must not overlap.
    if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return 0;
    size_t done = 0;
    while (done < size) {
        // ReadFile takes a 32-bit count, so a larger request goes in steps of 1 GiB, itself a
        // multiple of the alignment.
        DWORD chunk = static_cast<DWORD>(size - done > (1u << 30) ? (1u << 30) : size - done);
        DWORD got = 0;
        if (!ReadFile(handle, buffer + done, chunk, &got, nullptr) || got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

size_t PlatformReadAt(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) - size - kAlignment) return 0;
    uint64_t start = offset & ~(kAlignment - 1);
    // Offset 5000 with size 100 gives start 4096 and end 8192: one 4096-byte block is read, and
    // the wanted bytes begin 904 into it.
    uint64_t end = (offset + size + kAlignment - 1) & ~(kAlignment - 1);
    if (start == offset && end == offset + size) return ReadAligned(file->handle, offset, buffer, size);
    std::vector<uint8_t> aligned(static_cast<size_t>(end - start));
    size_t got = ReadAligned(file->handle, start, aligned.data(), aligned.size());
    size_t lead = static_cast<size_t>(offset - start);
    if (got <= lead) return 0;
    size_t useful = got - lead < size ? got - lead : size;
    std::memcpy(buffer, aligned.data() + lead, useful);
    return useful;
}

void PlatformClose(PlatformFile* file)
{
    CloseHandle(file->handle);
    delete file;
}

int PlatformLastError() { return static_cast<int>(GetLastError()); }

size_t PlatformWideToAnsi(const uint16_t* units, size_t count, char* out, size_t limit)
{
    if (count == 0) return 0;
    std::vector<wchar_t> wide(units, units + count);
    // The count is explicit, so no terminator is written; a failure, such as output longer than a
    // nonzero limit, ends as 0.
    int written = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide.data(), static_cast<int>(count), out,
                                      static_cast<int>(limit), nullptr, nullptr);
    return written > 0 ? static_cast<size_t>(written) : 0;
}

bool PlatformIsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

namespace {

struct ThreadTask {
    void (*task)(void*);
    void* context;
};

DWORD WINAPI RunThreadTask(LPVOID argument)
{
    auto* job = static_cast<ThreadTask*>(argument);
    job->task(job->context);
    return 0;
}

}  // namespace

bool PlatformRunWithStack(size_t stackBytes, void (*task)(void*), void* context)
{
    ThreadTask job{task, context};
    // The flag makes stackBytes reserved address space; without it the whole size would be
    // committed at once.
    HANDLE thread = CreateThread(nullptr, stackBytes, RunThreadTask, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    // The thread uses job, which lives in this frame, so returning before it ends would leave it a
    // dangling pointer.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}
