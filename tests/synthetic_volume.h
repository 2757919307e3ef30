// Builds small NTFS images byte by byte, for cases that need exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/driver.h"

using Bytes = std::vector<uint8_t>;

void PutLittleEndian(Bytes& bytes, size_t offset, uint64_t value, unsigned width);
void PutU8(Bytes& bytes, size_t offset, uint8_t value);
void PutU16(Bytes& bytes, size_t offset, uint16_t value);
void PutU32(Bytes& bytes, size_t offset, uint32_t value);
void PutU64(Bytes& bytes, size_t offset, uint64_t value);
// Container headers (qcow2, VHD) are big-endian.
uint64_t LoadBigEndian(const Bytes& bytes, size_t offset, size_t size);
void StoreBigEndian(Bytes& bytes, size_t offset, size_t size, uint64_t value);
Bytes Concat(const std::vector<Bytes>& parts);
Bytes Utf16(const std::u16string& text);

struct BootSectorFields {
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 8;
    uint64_t mftCluster = 4;
    int8_t fileRecordSize = -10;  // 1024 bytes
    uint64_t totalSectors = 0;
    uint64_t mftMirrorCluster = 0;
};
Bytes MakeBootSector(const BootSectorFields& fields);

Bytes MakeFileNameValue(const std::u16string& name, uint8_t nameSpace, uint64_t parent = 5);

// Attributes, with the id given; names are UTF-16.
Bytes MakeResidentAttribute(uint32_t type, const Bytes& value, const std::u16string& name = u"", uint16_t id = 0);
Bytes MakeNonResidentAttribute(uint32_t type, const Bytes& runList, uint64_t lowestVcn, uint64_t dataSize,
                               const std::u16string& name = u"", uint16_t id = 0);
Bytes MakeFileNameAttribute(const std::u16string& name, uint8_t nameSpace, uint16_t id = 0);

// An $ATTRIBUTE_LIST entry naming an attribute held in the record given.
Bytes MakeAttributeListEntry(uint32_t type, uint64_t lowestVcn, uint64_t recordNumber, uint16_t id,
                             const std::u16string& name = u"");

// Index entries and nodes.
Bytes MakeIndexEntry(uint64_t recordNumber, const std::u16string& name, uint8_t nameSpace, uint16_t flags = 0);
Bytes MakeLastEntry(uint16_t flags = 2);
Bytes MakeIndexRootValue(const std::vector<Bytes>& entries);
Bytes MakeIndexRootAttribute(const std::vector<Bytes>& entries, const std::u16string& name = u"$I30", uint16_t id = 0);
Bytes MakeIndexBlock(const std::vector<Bytes>& entries, bool protect = true);

// One run element: length in clusters and delta from the previous run; a
// delta field of width 0 makes a hole.
Bytes RunElement(uint64_t length, int64_t delta, unsigned lengthWidth = 0, unsigned deltaWidth = 0);
Bytes RunList(const std::vector<Bytes>& elements);

// A file record of size bytes holding the attributes, with the end marker.
// With protect, an update sequence array guards each 512-byte stretch.
Bytes MakeFileRecord(const std::vector<Bytes>& attributes, size_t size = 1024, bool protect = true);

// A file record with one $FILE_NAME; a directory record with a $FILE_NAME,
// an $I30 index root holding the entries, and more attributes after them.
Bytes FileRecordNamed(const std::u16string& name, uint8_t nameSpace = 1);
Bytes DirectoryRecord(const std::u16string& name, const std::vector<Bytes>& entries,
                      const std::vector<Bytes>& more = {});

// Writes the update sequence array into structure and swaps each stretch's
// last two bytes for the sequence number.
void Protect(Bytes& structure, size_t arrayOffset, uint16_t sequenceNumber = 0x0001);

// A sparse image file under construction.
struct SyntheticImage {
    Bytes bytes;
    void Put(uint64_t offset, const Bytes& part);
};

// The usual layout: 512-byte sectors, 4 KiB clusters, $MFT at cluster 4
// (byte 16384), contiguous 1 KiB records, no record 0, and as many sectors
// as the image's size holds.
inline constexpr uint64_t kMftOffset = 16384;
SyntheticImage MakeImage(size_t size = 256 * 1024);
void PutRecord(SyntheticImage& image, uint64_t recordNumber, const Bytes& record, uint64_t mftOffset = kMftOffset,
               size_t recordSize = 1024);

// Runs rawtree over the image; returns what it printed.
struct RunResult {
    std::string output;
    int status;
    RunEnding ending;
};
RunResult RunOnImage(const SyntheticImage& image);
// The same for an image already written to a file; also checks that reading
// every record on its own gives the same listing.
RunResult RunOnImageFile(const std::string& path);
RunResult RunOnImageFile(const std::string& path, const RunSettings& settings);
// Fails the test where run's listing or status differs from expected's.
void ExpectSameListing(const RunResult& expected, const RunResult& run, const char* how);

// The banner, OEM and $MFT lines of a MakeImage volume.
extern const char* const kImageHeader;

// Temporary directory removed at scope end.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

void WriteFile(const std::string& path, const Bytes& bytes);

// Runs a shell command; returns its standard output and exit code.
struct CommandResult {
    std::string output;
    int exitCode;
};
CommandResult RunCommand(const std::string& command);

// A small directory tree with the cases a listing must get right: names in
// every namespace, a name with "%", an index block, an entry naming its own
// directory, an entry naming an ancestor and a record that is not a file record.
SyntheticImage MakeSampleVolume();
extern const char* const kSampleVolumeListing;
