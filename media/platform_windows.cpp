// KERNEL32 volume access and the ANSI code page conversion.
#include "media/platform.h"
#include "media/platform_windows.h"
#include "media/visible_text.h"

#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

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

// "drive H:" for \\.\H:, else the path itself.
std::string DriveName(const char* path)
{
    const std::string name = path;
    if (name.size() == 6 && name.compare(0, 4, "\\\\.\\") == 0 && name[5] == ':') return "drive " + name.substr(4);
    return name;
}

// The system's own text for error, on one line, without its full stop.
std::string SystemMessage(int error)
{
    char text[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    for (char& c : message)
        if (c == '\r' || c == '\n') c = ' ';
    if (message.empty()) message = "error " + std::to_string(error);
    return message;
}

}  // namespace

std::string PlatformOpenFailureHint(const char* path, int error)
{
    const std::string drive = DriveName(path);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return "there is no " + drive + " (on Windows " + path + " is that drive, read raw); give the volume, or a "
               "mounted image of it, that drive letter, or see THE VOLUME in the manual page, rawtree.txt";
    case ERROR_ACCESS_DENIED:
        return "access to " + drive + " was refused: run rawtree from an elevated prompt (Run as administrator)";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DRIVE_LOCKED:
        return drive + " is in use or locked: " + SystemMessage(error);
    default:
        return drive + " cannot be opened: " + SystemMessage(error);
    }
}

namespace {

// Raw volumes accept only whole sectors at sector offsets; 4096 covers every
// sector size in use.
constexpr uint64_t kAlignment = 4096;

// Each read says its own offset, so that threads reading at once do not
// share a file pointer.
size_t ReadAligned(HANDLE handle, uint64_t offset, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        DWORD chunk = static_cast<DWORD>(size - done > (1u << 30) ? (1u << 30) : size - done);
        DWORD got = 0;
        OVERLAPPED at{};
        const uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        if (!ReadFile(handle, buffer + done, chunk, &got, &at) || got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

size_t PlatformReadAt(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) - size - kAlignment) return 0;
    uint64_t start = offset & ~(kAlignment - 1);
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

bool PlatformVolumeSize(PlatformFile* file, uint64_t& bytes)
{
    const DWORD saved = GetLastError();  // the catch-all line reports the walk's own last error
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    LARGE_INTEGER size{};
    bool known = false;
    if (DeviceIoControl(file->handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned,
                        nullptr) && returned >= sizeof length) {
        size = length.Length;
        known = true;
    } else {
        // A plain image file (as wine opens one) answers only this.
        known = GetFileSizeEx(file->handle, &size) != 0;
    }
    SetLastError(saved);
    if (!known || size.QuadPart < 0) return false;
    bytes = static_cast<uint64_t>(size.QuadPart);
    return true;
}

void PlatformClose(PlatformFile* file)
{
    CloseHandle(file->handle);
    delete file;
}

std::string PlatformResolvedPath(const char* path)
{
    const std::string name = path;
    if (name.compare(0, 4, "\\\\.\\") == 0) return name;  // a device
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return name;
    return std::string(full, length);
}

std::string PlatformPathBeside(const std::string& path, const std::string& name)
{
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? name : path.substr(0, separator + 1) + name;
}

int PlatformReadFailure() { return ERROR_READ_FAULT; }

int PlatformLastError() { return static_cast<int>(GetLastError()); }

void PlatformSetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int PlatformBadSectorError() { return ERROR_CRC; }

namespace {

struct Conversion {
    WideToMultiByteCall convert;
    unsigned codePage;
    const std::vector<wchar_t>& wide;
    char* out;
    size_t limit;

    int operator()(DWORD flags, size_t count) const
    {
        return convert(codePage, flags, wide.data(), static_cast<int>(count), out, static_cast<int>(limit), nullptr,
                       nullptr);
    }
};

bool IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The conversion as the code page has it, cut at a character to fit limit.
size_t ConvertRun(unsigned codePage, const uint16_t* units, size_t count, char* out, size_t limit,
                  WideToMultiByteCall convert)
{
    if (count == 0) return 0;
    const std::vector<wchar_t> wide(units, units + count);
    const Conversion conversion{convert, codePage, wide, out, limit};
    DWORD flags = WC_COMPOSITECHECK;
    int written = conversion(flags, count);
    // UTF-8 (an ANSI code page since Windows 10 1903) refuses the flag; every
    // name would print empty.
    if (written == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        written = conversion(flags, count);
    }
    // A name too long for the limit converts to nothing; cut it at a character instead.
    while (written == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER && count > 1) {
        count -= IsHighSurrogate(wide[count - 2]) ? 2 : 1;
        std::memset(out, 0, limit);
        written = conversion(flags, count);
    }
    return written > 0 ? static_cast<size_t>(written) : 0;
}

bool HoldsControlByte(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (IsControlByte(static_cast<unsigned char>(bytes[i]))) return true;
    return false;
}

// The units of the character at units[at]: a surrogate pair, or one.
size_t CharacterUnits(const uint16_t* units, size_t at, size_t count)
{
    return units[at] >= 0xD800 && units[at] <= 0xDBFF && at + 1 < count && units[at + 1] >= 0xDC00 &&
                   units[at + 1] <= 0xDFFF
               ? 2
               : 1;
}

bool BecomesControlByte(unsigned codePage, const uint16_t* units, size_t count, WideToMultiByteCall convert)
{
    char bytes[32];
    return HoldsControlByte(bytes, ConvertRun(codePage, units, count, bytes, sizeof bytes, convert));
}

}  // namespace

size_t WideToCodePage(unsigned codePage, const uint16_t* units, size_t count, char* out, size_t limit,
                      WideToMultiByteCall convert)
{
    const size_t written = ConvertRun(codePage, units, count, out, limit, convert);
    if (!HoldsControlByte(out, written)) return written;
    // Some code pages map characters to control bytes (437 has U+263A as 0x01,
    // U+266A as 0x0D): such a character is written as its escape, the runs
    // between them converted as a whole.
    std::memset(out, 0, limit);
    size_t done = 0;
    for (size_t at = 0; at < count;) {
        size_t end = at;
        while (end < count) {
            const size_t width = CharacterUnits(units, end, count);
            if (BecomesControlByte(codePage, units + end, width, convert)) break;
            end += width;
        }
        if (end > at) {
            std::vector<char> run(4 * (end - at) + 16);
            size_t length = ConvertRun(codePage, units + at, end - at, run.data(), run.size(), convert);
            const bool fits = length <= limit - done;
            if (fits)
                std::memcpy(out + done, run.data(), length);
            else
                length = ConvertRun(codePage, units + at, end - at, out + done, limit - done, convert);
            // What the characters make together, should it still hold one.
            for (size_t i = done; i < done + length; ++i)
                if (IsControlByte(static_cast<unsigned char>(out[i]))) out[i] = '?';
            done += length;
            if (!fits) return done;
        }
        if (end == count) break;
        const size_t width = CharacterUnits(units, end, count);
        char escape[2 * LONGEST_ESCAPE];
        size_t length = 0;
        for (size_t i = 0; i < width; ++i) length += WriteEscape(units[end + i], escape + length);
        if (length > limit - done) break;
        std::memcpy(out + done, escape, length);
        done += length;
        at = end + width;
    }
    return done;
}

size_t PlatformWideToAnsi(const uint16_t* units, size_t count, char* out, size_t limit)
{
    return WideToCodePage(CP_ACP, units, count, out, limit);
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
    HANDLE thread = CreateThread(nullptr, stackBytes, RunThreadTask, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

namespace {

// Kernel and user time, in 100-nanosecond units.
double Seconds(const FILETIME& kernel, const FILETIME& user)
{
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}

}  // namespace

double PlatformThreadCpuSeconds()
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    return Seconds(kernel, user);
}

double PlatformProcessCpuSeconds()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return Seconds(kernel, user);
}

// The process heap decommits large free blocks itself.
void PlatformReturnFreedMemory() {}

// Windows reads ahead on its own; there is no hint to give a raw volume.
void PlatformWillRead(PlatformFile*, uint64_t, uint64_t) {}

// ReadFile cannot be told not to wait for the disk: every read is the ordered
// reader's.
size_t PlatformReadAtIfCached(PlatformFile*, uint64_t, uint8_t*, size_t) { return 0; }

void* PlatformLoadLibrary(const char* name, std::string& why)
{
    // System32 only: a library beside the image or in the working folder is never loaded.
    HMODULE library = ::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) why = std::string("cannot load ") + name + ": error " + std::to_string(::GetLastError());
    return reinterpret_cast<void*>(library);
}

void* PlatformLibraryFunction(void* library, const char* name)
{
    const FARPROC function = ::GetProcAddress(static_cast<HMODULE>(library), name);
    void* address = nullptr;
    static_assert(sizeof address == sizeof function);
    std::memcpy(&address, &function, sizeof address);
    return address;
}

unsigned PlatformProcessorCount()
{
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}
