// The few operating-system services rawtree needs. Each platform has its own
// implementation file; nothing outside them knows which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct PlatformFile;  // an open volume, opened for reading only

// nullptr when the volume cannot be opened; PlatformLastError() tells why.
// A directory is refused.
PlatformFile* PlatformOpenForReading(const char* path);

// Why path could not be opened, error being PlatformLastError()'s code after
// the failed open, in one line for standard error (without the program's name
// or a line end): what path names on this platform, and what to do about it.
std::string PlatformOpenFailureHint(const char* path, int error);

// Reads up to size bytes at a non-negative absolute offset. Returns the number
// of bytes read; fewer than size at the end of the volume or on a read error.
size_t PlatformReadAt(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size);

// Reads up to size bytes at offset from what the system holds in memory
// already, never waiting for the disk: fewer, or none, at the first byte it
// does not hold, and none where the platform cannot tell. Leaves the last
// error code as it was.
size_t PlatformReadAtIfCached(PlatformFile* file, uint64_t offset, uint8_t* buffer, size_t size);

// A part of a read that goes to a buffer of its own.
struct PlatformPiece {
    uint8_t* buffer;
    size_t size;
};

// Reads the pieces, one after the other, from the bytes at offset on, as one
// read: the bytes read in all, fewer at the end of the volume or on a read
// error. ifCached: only what the system holds in memory, as
// PlatformReadAtIfCached reads. Leaves the last error code as it was when
// ifCached.
size_t PlatformReadPiecesAt(PlatformFile* file, uint64_t offset, const PlatformPiece* pieces, size_t count,
                            bool ifCached);

// Asks the system to start reading size bytes at offset, for a read soon;
// nothing where it cannot. Leaves the last error code as it was.
void PlatformWillRead(PlatformFile* file, uint64_t offset, uint64_t size);

// The size in bytes of the image or device, when the system can tell it.
// Leaves the last error code as it was.
bool PlatformVolumeSize(PlatformFile* file, uint64_t& bytes);

void PlatformClose(PlatformFile* file);

// The names in folder ("." and ".." left out), in the system's order; false
// when it cannot be listed.
bool PlatformFolderNames(const std::string& folder, std::vector<std::string>& names);

// Room for bytes of zeros, of which only the pages written take memory;
// nullptr when the address space cannot be had. Given back by
// PlatformReleaseRoom with the same size.
void* PlatformReserveRoom(size_t bytes);
void PlatformReleaseRoom(void* room, size_t bytes);

// The file that path leads to, links followed; path itself when that cannot
// be told (a device, on Windows).
std::string PlatformResolvedPath(const char* path);

// What the file at path is, links followed, told without opening it: a
// FIFO's open waits for a writer. What the platform cannot tell is Regular.
enum class PlatformFileKind { Missing, Regular, BlockDevice, Directory, FifoOrSocket, CharacterDevice };
PlatformFileKind PlatformKindOf(const char* path);

// Where path leads when it is a symbolic link (the file at the end of its
// links); empty when it is none, or the platform cannot tell.
std::string PlatformLinkTarget(const char* path);

// The file called name in the folder that holds the file at path.
std::string PlatformPathBeside(const std::string& path, const std::string& name);

// The error code of a read that an image cannot give: a unit it lacks, a
// library's failure. Everything above reads it as a bad sector.
int PlatformReadFailure();

// The thread's last system error code, and setting it.
int PlatformLastError();
void PlatformSetLastError(int error);

// The error code a read that meets a bad sector fails with: EIO, or
// Windows's ERROR_CRC.
int PlatformBadSectorError();

// Converts UTF-16 code units into the system's ANSI code page, writing at most
// limit bytes and no terminator. Returns the number of bytes written. Units
// that are control characters are the caller's to escape; any other
// character that the code page would turn into a control byte is written in
// the notation of media/platform/visible_text.h instead, so none reaches the console.
size_t PlatformWideToAnsi(const uint16_t* units, size_t count, char* out, size_t limit);

bool PlatformIsTerminal(std::FILE* stream);

// CPU seconds spent so far by the calling thread, and by the whole process;
// what the bench's stage table reads.
double PlatformThreadCpuSeconds();
double PlatformProcessCpuSeconds();

// Runs task(context) on a thread whose stack holds stackBytes, and waits for
// it. Returns false when no such thread could be started; task has not run.
bool PlatformRunWithStack(size_t stackBytes, void (*task)(void*), void* context);

// The processors this process may run on (an affinity mask or a container
// may give it fewer than the machine has); at least 1.
unsigned PlatformProcessorCount();

// Loads the shared library that the system's loader finds by its name
// (never a path), kept loaded to the end; nullptr, with why, when it cannot.
void* PlatformLoadLibrary(const char* name, std::string& why);

// The address of the function called name in library, or nullptr.
void* PlatformLibraryFunction(void* library, const char* name);

// Gives the freed memory between the heap's blocks in use back to the system,
// so that what is taken next does not add to the peak beside it.
void PlatformReturnFreedMemory();

// Keeps the heap to a few arenas shared by every thread, before the threads
// start. glibc gives each new thread an arena of its own, whose free room
// stays resident beside the others': 3.6 MiB of peak at 1,000,000 names, for
// no time gained.
void PlatformShareHeapArenas();

// Lets as many threads as that have an arena each from now on: threads that
// unpack units through a library (libvmdk's, libqcow's small blocks for each
// grain) wait on a shared arena's lock more than they unpack (VMDK
// stream-optimised, bench-300k: 514 ms against 295 with 16 arenas, for 8 MiB
// more peak).
void PlatformAllowHeapArenas(unsigned threads);
