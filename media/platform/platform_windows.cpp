// KERNEL32 volume access and the ANSI code page conversion.
#include "media/platform/platform.h"
#include "media/platform/platform_windows.h"
#include "media/platform/visible_text.h"

#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// A stretch of announced bytes, read ahead by one overlapped read into memory
// of its own, so that the reads that follow copy from it and the disk reads
// each byte once.
struct Piece {
    // Issuing: its ReadFile is being called; Pending: in flight, or finished
    // and not yet collected; Done: got is known.
    enum class State { Issuing, Pending, Done };
    uint64_t start = 0;
    size_t size = 0;
    State state = State::Issuing;
    size_t got = 0;       // bytes read, from start; fewer than size at the end or at a read error
    size_t served = 0;    // bytes copied out of it
    uint64_t number = 0;  // in the order announced
    std::vector<uint8_t> bytes;
    OVERLAPPED call{};
    HANDLE event = nullptr;  // its own, so that reads in flight at once are told apart

    Piece() = default;
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    ~Piece()
    {
        if (event != nullptr) CloseHandle(event);
    }
};

}  // namespace

struct PlatformFile {
    HANDLE handle;

    // The announced reads: pieces held or in flight, the oldest first.
    std::mutex lock;
    std::condition_variable issued;  // a piece left Issuing
    std::deque<std::shared_ptr<Piece>> pieces;
    std::vector<HANDLE> spareEvents;
    size_t heldBytes = 0;
    uint64_t announced = 0;   // pieces made so far
    uint64_t lastServed = 0;  // the newest piece a read was served from, plus one
    std::atomic<bool> readingAhead{false};  // a piece was made: reads look among them first
};

PlatformFile* PlatformOpenForReading(const char* path)
{
    // Overlapped, so that reads on several threads (the ordered reader, the
    // read-ahead) are not serialized by the file object; each waits on an
    // event of its own.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* file = new PlatformFile;
    file->handle = handle;
    return file;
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

// The read-ahead of announced bytes: pieces of at most kPieceBytes, at most
// kHeldBytes and kMostPieces of them held or in flight at once (more than the
// passes announce ahead of their reads, so that what they announce is read
// once).
#ifndef RAWTREE_READ_AHEAD_PIECE_KIB
#define RAWTREE_READ_AHEAD_PIECE_KIB 256
#endif
constexpr size_t kPieceBytes = size_t{RAWTREE_READ_AHEAD_PIECE_KIB} << 10;
constexpr size_t kHeldBytes = size_t{8} << 20;
constexpr size_t kMostPieces = 256;

// The calling thread's event for its reads, made once and closed when the
// thread ends; nullptr when none could be made.
HANDLE ThreadEvent()
{
    struct Event {
        HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Event() = default;
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        ~Event()
        {
            if (handle != nullptr) CloseHandle(handle);
        }
    };
    // One event per thread, kept for its reads: it carries no state between them.
    thread_local Event event;
    return event.handle;
}

void SetOffset(OVERLAPPED& call, uint64_t offset)
{
    call.Offset = static_cast<DWORD>(offset);
    call.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// Each read says its own offset and waits on its own event, so that threads
// reading at once neither share a file pointer nor wait for each other.
size_t ReadAligned(HANDLE handle, uint64_t offset, uint8_t* buffer, size_t size)
{
    const DWORD before = GetLastError();
    const HANDLE event = ThreadEvent();
    if (event == nullptr) return 0;
    size_t done = 0;
    while (done < size) {
        DWORD chunk = static_cast<DWORD>(size - done > (1u << 30) ? (1u << 30) : size - done);
        DWORD got = 0;
        OVERLAPPED call{};
        SetOffset(call, offset + done);
        call.hEvent = event;
        if ((!ReadFile(handle, buffer + done, chunk, nullptr, &call) && GetLastError() != ERROR_IO_PENDING) ||
            !GetOverlappedResult(handle, &call, &got, TRUE)) {
            // The end of an image: a short read, as a synchronous handle gives one.
            if (GetLastError() == ERROR_HANDLE_EOF) SetLastError(before);
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// The read as asked for, in whole sectors.
size_t ReadDirect(HANDLE handle, uint64_t offset, uint8_t* buffer, size_t size)
{
    uint64_t start = offset & ~(kAlignment - 1);
    uint64_t end = (offset + size + kAlignment - 1) & ~(kAlignment - 1);
    if (start == offset && end == offset + size) return ReadAligned(handle, offset, buffer, size);
    std::vector<uint8_t> aligned(static_cast<size_t>(end - start));
    size_t got = ReadAligned(handle, start, aligned.data(), aligned.size());
    size_t lead = static_cast<size_t>(offset - start);
    if (got <= lead) return 0;
    size_t useful = got - lead < size ? got - lead : size;
    std::memcpy(buffer, aligned.data() + lead, useful);
    return useful;
}

// The piece that holds, or will hold, the byte at offset; lock held.
std::shared_ptr<Piece> PieceAt(const PlatformFile& file, uint64_t offset)
{
    for (const std::shared_ptr<Piece>& piece : file.pieces)
        if (piece->start <= offset && offset - piece->start < piece->size) return piece;
    return nullptr;
}

// Done once its read has ended, never waiting; lock held. A failed or short
// read leaves got short: the rest is read where it is asked for.
bool Collect(PlatformFile& file, Piece& piece)
{
    if (piece.state != Piece::State::Pending) return piece.state == Piece::State::Done;
    if (!HasOverlappedIoCompleted(&piece.call)) return false;
    const DWORD saved = GetLastError();
    DWORD got = 0;
    piece.got = GetOverlappedResult(file.handle, &piece.call, &got, FALSE) ? got : 0;
    SetLastError(saved);
    piece.state = Piece::State::Done;
    return true;
}

// Waits for the piece's read to end; lock held by hold.
void Finish(PlatformFile& file, std::unique_lock<std::mutex>& hold, const std::shared_ptr<Piece>& piece)
{
    for (;;) {
        file.issued.wait(hold, [&] { return piece->state != Piece::State::Issuing; });
        if (Collect(file, *piece)) return;
        hold.unlock();
        WaitForSingleObject(piece->event, INFINITE);
        hold.lock();
    }
}

// Room for size more bytes among the pieces: those all copied out go first,
// then those that reads have passed, the oldest first; never one in flight.
// False when there is none; lock held.
bool MakeRoom(PlatformFile& file, size_t size)
{
    while (file.heldBytes + size > kHeldBytes || file.pieces.size() >= kMostPieces) {
        auto victim = file.pieces.end();
        for (auto it = file.pieces.begin(); it != file.pieces.end(); ++it) {
            Piece& piece = **it;
            if (!Collect(file, piece)) continue;
            if (piece.served >= piece.got) {
                victim = it;
                break;
            }
            if (victim == file.pieces.end() && (piece.served > 0 || piece.number < file.lastServed)) victim = it;
        }
        if (victim == file.pieces.end()) return false;
        file.heldBytes -= (*victim)->size;
        // Its event serves the next piece, unless a reader still holds it.
        if (victim->use_count() == 1 && (*victim)->event != nullptr) {
            file.spareEvents.push_back((*victim)->event);
            (*victim)->event = nullptr;
        }
        file.pieces.erase(victim);
    }
    return true;
}

void Served(PlatformFile& file, Piece& piece, size_t length)
{
    piece.served += length;
    file.lastServed = std::max(file.lastServed, piece.number + 1);
}

// Copies what the pieces hold of [offset, offset + size) from offset on, up
// to the first byte none holds, waiting for those in flight. Returns the
// bytes copied.
size_t ReadFromPieces(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    std::unique_lock<std::mutex> hold(file->lock);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = offset + done;
        const std::shared_ptr<Piece> piece = PieceAt(*file, at);
        if (piece == nullptr) break;
        Finish(*file, hold, piece);
        const size_t within = static_cast<size_t>(at - piece->start);
        if (within >= piece->got) break;
        const size_t length = std::min(size - done, piece->got - within);
        hold.unlock();
        std::memcpy(buffer + done, piece->bytes.data() + within, length);
        hold.lock();
        Served(*file, *piece, length);
        done += length;
    }
    return done;
}

// Starts the piece's read; false when it could not be. The lock not held.
bool Issue(HANDLE handle, Piece& piece)
{
    try {
        piece.bytes.resize(piece.size);
    } catch (const std::bad_alloc&) {
        return false;  // the hint is lost; its bytes are read where asked for
    }
    SetOffset(piece.call, piece.start);
    piece.call.hEvent = piece.event;
    return ReadFile(handle, piece.bytes.data(), static_cast<DWORD>(piece.size), nullptr, &piece.call) ||
           GetLastError() == ERROR_IO_PENDING;
}

}  // namespace

size_t PlatformReadAt(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) - size - kAlignment) return 0;
    // What the read-ahead holds is copied; the rest is read here, where a
    // failed read fails as it always does, a hint's failure costing nothing.
    const size_t held = file->readingAhead.load(std::memory_order_acquire) ? ReadFromPieces(file, offset, buffer, size) : 0;
    if (held == size) return size;
    return held + ReadDirect(file->handle, offset + held, buffer + held, size - held);
}

size_t PlatformReadPiecesAt(PlatformFile* file, uint64_t offset, const PlatformPiece* pieces, size_t count,
                            bool ifCached)
{
    size_t done = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t got = ifCached ? PlatformReadAtIfCached(file, offset + done, pieces[i].buffer, pieces[i].size)
                                    : PlatformReadAt(file, offset + done, pieces[i].buffer, pieces[i].size);
        done += got;
        if (got < pieces[i].size) break;
    }
    return done;
}

size_t PlatformReadAtIfCached(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size)
{
    if (size == 0 || offset > static_cast<uint64_t>(INT64_MAX) - size ||
        !file->readingAhead.load(std::memory_order_acquire))
        return 0;
    std::vector<std::shared_ptr<Piece>> from;
    {
        const std::lock_guard<std::mutex> hold(file->lock);
        // All of it read already, or none: the rest goes to the ordered
        // reader whole, and no byte is read twice.
        for (uint64_t at = offset; at < offset + size;) {
            const std::shared_ptr<Piece> piece = PieceAt(*file, at);
            if (piece == nullptr || !Collect(*file, *piece) || at - piece->start >= piece->got) return 0;
            at = piece->start + piece->got;
            from.push_back(piece);
        }
    }
    size_t done = 0;
    for (const std::shared_ptr<Piece>& piece : from) {
        const size_t within = static_cast<size_t>(offset + done - piece->start);
        const size_t length = std::min(size - done, piece->got - within);
        std::memcpy(buffer + done, piece->bytes.data() + within, length);
        done += length;
    }
    const std::lock_guard<std::mutex> hold(file->lock);
    done = 0;
    for (const std::shared_ptr<Piece>& piece : from) {
        const size_t length = std::min(size - done, piece->got - static_cast<size_t>(offset + done - piece->start));
        Served(*file, *piece, length);
        done += length;
    }
    return done;
}

void PlatformWillRead(PlatformFile* file, uint64_t offset, uint64_t size)
{
    if (size == 0 || offset > static_cast<uint64_t>(INT64_MAX) - kAlignment ||
        size > static_cast<uint64_t>(INT64_MAX) - kAlignment - offset)
        return;
    const DWORD saved = GetLastError();
    uint64_t start = offset & ~(kAlignment - 1);
    const uint64_t end = (offset + size + kAlignment - 1) & ~(kAlignment - 1);
    std::unique_lock<std::mutex> hold(file->lock);
    while (start < end) {
        // What a piece holds already is not read again.
        if (const std::shared_ptr<Piece> piece = PieceAt(*file, start)) {
            start = piece->start + piece->size;
            continue;
        }
        size_t length = static_cast<size_t>(std::min<uint64_t>(end - start, kPieceBytes));
        for (const std::shared_ptr<Piece>& piece : file->pieces)
            if (piece->start > start && piece->start - start < length) length = static_cast<size_t>(piece->start - start);
        // No room: the rest is read where it is asked for.
        if (!MakeRoom(*file, length)) break;
        HANDLE event = nullptr;
        if (!file->spareEvents.empty()) {
            event = file->spareEvents.back();
            file->spareEvents.pop_back();
        } else {
            event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (event == nullptr) break;
        }
        auto piece = std::make_shared<Piece>();
        piece->start = start;
        piece->size = length;
        piece->number = file->announced++;
        piece->event = event;
        file->pieces.push_back(piece);
        file->heldBytes += length;
        file->readingAhead.store(true, std::memory_order_release);
        start += length;
        // Issued without the lock: where the system completes a read of a
        // plain file at once (wine does), ReadFile returns only once it is read.
        hold.unlock();
        const bool started = Issue(file->handle, *piece);
        hold.lock();
        piece->state = started ? Piece::State::Pending : Piece::State::Done;  // failed: got stays 0
        file->issued.notify_all();
    }
    hold.unlock();
    SetLastError(saved);
}

bool PlatformVolumeSize(PlatformFile* file, uint64_t& bytes)
{
    const DWORD saved = GetLastError();  // the catch-all line reports the walk's own last error
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    LARGE_INTEGER size{};
    bool known = false;
    // The handle is overlapped: the call is given an event to wait on.
    OVERLAPPED call{};
    call.hEvent = ThreadEvent();
    if (call.hEvent != nullptr &&
        (DeviceIoControl(file->handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, nullptr, &call) ||
         GetLastError() == ERROR_IO_PENDING) &&
        GetOverlappedResult(file->handle, &call, &returned, TRUE) && returned >= sizeof length) {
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
    // Reads in flight write into their pieces until they end.
    for (const std::shared_ptr<Piece>& piece : file->pieces)
        if (piece->state == Piece::State::Pending) {
            DWORD got = 0;
            GetOverlappedResult(file->handle, &piece->call, &got, TRUE);
        }
    file->pieces.clear();
    for (HANDLE event : file->spareEvents) CloseHandle(event);
    CloseHandle(file->handle);
    delete file;
}

bool PlatformFolderNames(const std::string& folder, std::vector<std::string>& names)
{
    const bool separated = folder.empty() || folder.back() == '\\' || folder.back() == '/';
    const std::string pattern = folder + (separated ? "*" : "\\*");
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

void* PlatformReserveRoom(size_t bytes)
{
    if (bytes == 0) return nullptr;
    // Committed pages are zero and take memory only once written.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void PlatformReleaseRoom(void* room, size_t bytes)
{
    (void)bytes;
    if (room != nullptr) VirtualFree(room, 0, MEM_RELEASE);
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

PlatformFileKind PlatformKindOf(const char* path)
{
    if (std::string(path).compare(0, 4, "\\\\.\\") == 0) return PlatformFileKind::BlockDevice;
    const DWORD saved = GetLastError();
    const DWORD attributes = GetFileAttributesA(path);
    SetLastError(saved);
    if (attributes == INVALID_FILE_ATTRIBUTES) return PlatformFileKind::Missing;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PlatformFileKind::Directory;
    // Named pipes and consoles live under \\.\ names only; anything else is a file.
    return PlatformFileKind::Regular;
}

// Windows links (reparse points) are rare in evidence folders and not told apart here.
std::string PlatformLinkTarget(const char*) { return {}; }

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

// The process heap has no arena for each thread.
void PlatformShareHeapArenas() {}
void PlatformAllowHeapArenas(unsigned threads) { (void)threads; }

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
