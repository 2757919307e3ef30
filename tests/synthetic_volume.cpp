/*
 * Builds small NTFS volumes in memory as byte vectors and runs the rawtree driver over them to
 * check its listing. The pieces nest: names and values go into attributes, attributes into file
 * records, index entries into index roots and blocks, and records and blocks go at byte offsets
 * into a SyntheticImage that begins with a boot sector. Buffers start as zeros, so a field left
 * unwritten reads as zero. Lengths that a reader steps by include the padding to 8 bytes, and the
 * update sequence array goes in last. RunOnImage then writes the image to a temporary file and
 * repeats the walk under many settings, which must agree.
 */
#include "synthetic_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

#include "boot/boot_sector.h"
#include "media/platform/platform.h"
#include "run/driver.h"
#include "walker/passes/stage_times.h"

// Grows the buffer with zeros when the field ends past it, so a wrong offset lengthens the
// structure instead of failing. Bits of value above width bytes are dropped.
void PutLittleEndian(Bytes& bytes, size_t offset, uint64_t value, unsigned width)
{
    if (bytes.size() < offset + width) bytes.resize(offset + width);
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PutU8(Bytes& b, size_t off, uint8_t v) { PutLittleEndian(b, off, v, 1); }
void PutU16(Bytes& b, size_t off, uint16_t v) { PutLittleEndian(b, off, v, 2); }
void PutU32(Bytes& b, size_t off, uint32_t v) { PutLittleEndian(b, off, v, 4); }
void PutU64(Bytes& b, size_t off, uint64_t v) { PutLittleEndian(b, off, v, 8); }

// Shifts the bytes in from the most significant down. Unlike the little-endian writers it does not
// grow anything: at() throws when the field runs past the end. With a size over 8 the leading
// bytes are shifted out.
uint64_t LoadBigEndian(const Bytes& bytes, size_t offset, size_t size)
{
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes.at(offset + i);
    return value;
}

// Fills the field from its last byte back, taking the low byte of value each time: 0x1234 in two
// bytes stores 0x34 at offset + 1, then 0x12 at offset. The field must already exist, or at()
// throws.
void StoreBigEndian(Bytes& bytes, size_t offset, size_t size, uint64_t value)
{
    for (size_t i = size; i-- > 0; value >>= 8) bytes.at(offset + i) = static_cast<uint8_t>(value);
}

Bytes Concat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Low byte first, two bytes a unit and no terminator. A surrogate pair is two units, and the name
// lengths stored elsewhere count units, not characters.
Bytes Utf16(const std::u16string& text)
{
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

namespace {

// Rounds up to a multiple of alignment and leaves multiples alone: for 8, 26 becomes 33 / 8 * 8 =
// 32, and 32 stays 32.
size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

Bytes MakeBootSector(const BootSectorFields& fields)
{
    Bytes sector(512);
    const char oem[] = "NTFS    ";
    for (size_t i = 0; i < 8; ++i) sector[3 + i] = static_cast<uint8_t>(oem[i]);
    PutU16(sector, 0x0B, fields.bytesPerSector);
    PutU8(sector, 0x0D, fields.sectorsPerCluster);
    PutU64(sector, 0x28, fields.totalSectors);
    PutU64(sector, 0x30, fields.mftCluster);
    PutU64(sector, 0x38, fields.mftMirrorCluster);
    // A negative size is a power of two in bytes, stored as two's complement: -10 is written as
    // 0xF6 and means 2^10 = 1024 bytes. A positive one would count clusters.
    PutU8(sector, 0x40, static_cast<uint8_t>(fields.fileRecordSize));
    // Index blocks of 2^12 = 4096 bytes, the size MakeIndexBlock builds and MakeIndexRootValue
    // declares; the three must change together.
    PutU8(sector, 0x44, static_cast<uint8_t>(-12));
    PutU16(sector, 0x1FE, 0xAA55);
    return sector;
}

// The value is a fixed part of 0x42 bytes followed by the name. The length field is one byte
// counting UTF-16 units, so a name may have at most 255. The parent reference is stored as given,
// without a sequence number unless the caller puts one in the top 16 bits.
Bytes MakeFileNameValue(const std::u16string& name, uint8_t nameSpace, uint64_t parent)
{
    Bytes value(0x42);
    PutU64(value, 0x00, parent);
    PutU8(value, 0x40, static_cast<uint8_t>(name.size()));
    PutU8(value, 0x41, nameSpace);
    Bytes units = Utf16(name);
    value.insert(value.end(), units.begin(), units.end());
    return value;
}

namespace {

// The common header and the name; the body (value or run list) starts at the
// first 8-byte boundary after the name.
Bytes AttributeHead(uint32_t type, bool nonResident, size_t nameOffset, const std::u16string& name, uint16_t id)
{
    // The head's size is also the offset of the body, which the callers read from attribute.size()
    // before adding the body. With the name "$I30" a resident head is 0x18 + 8 = 0x20 bytes long.
    Bytes attribute(AlignUp(nameOffset + 2 * name.size(), 8));
    PutU32(attribute, 0x00, type);
    PutU8(attribute, 0x08, nonResident ? 1 : 0);
    PutU8(attribute, 0x09, static_cast<uint8_t>(name.size()));
    PutU16(attribute, 0x0A, static_cast<uint16_t>(nameOffset));
    PutU16(attribute, 0x0E, id);
    Bytes units = Utf16(name);
    std::copy(units.begin(), units.end(), attribute.begin() + static_cast<std::ptrdiff_t>(nameOffset));
    return attribute;
}

Bytes WithBody(Bytes attribute, const Bytes& body)
{
    attribute.insert(attribute.end(), body.begin(), body.end());
    // The padding comes before the length is stored, because a reader finds the next attribute by
    // adding this length to the current one's start.
    attribute.resize(AlignUp(attribute.size(), 8));
    PutU32(attribute, 0x04, static_cast<uint32_t>(attribute.size()));
    return attribute;
}

}  // namespace

// The value length at 0x10 is the exact size without padding. The value offset at 0x14 must be
// taken before WithBody, while the attribute still ends where the value will begin.
Bytes MakeResidentAttribute(uint32_t type, const Bytes& value, const std::u16string& name, uint16_t id)
{
    Bytes attribute = AttributeHead(type, false, 0x18, name, id);
    PutU32(attribute, 0x10, static_cast<uint32_t>(value.size()));
    PutU16(attribute, 0x14, static_cast<uint16_t>(attribute.size()));
    return WithBody(attribute, value);
}

Bytes MakeNonResidentAttribute(uint32_t type, const Bytes& runList, uint64_t lowestVcn, uint64_t dataSize,
                               const std::u16string& name, uint16_t id)
{
    Bytes attribute = AttributeHead(type, true, 0x40, name, id);
    PutU64(attribute, 0x10, lowestVcn);
    PutU16(attribute, 0x20, static_cast<uint16_t>(attribute.size()));
    // One size serves as the allocated, real and initialized size, so the allocated size is not
    // rounded up to clusters: 100 bytes of data give 100 in all three.
    PutU64(attribute, 0x28, dataSize);
    PutU64(attribute, 0x30, dataSize);
    PutU64(attribute, 0x38, dataSize);
    return WithBody(attribute, runList);
}

Bytes MakeFileNameAttribute(const std::u16string& name, uint8_t nameSpace, uint16_t id)
{
    return MakeResidentAttribute(0x30, MakeFileNameValue(name, nameSpace), u"", id);
}

Bytes MakeAttributeListEntry(uint32_t type, uint64_t lowestVcn, uint64_t recordNumber, uint16_t id,
                             const std::u16string& name)
{
    Bytes entry(0x1A);
    PutU32(entry, 0x00, type);
    PutU8(entry, 0x06, static_cast<uint8_t>(name.size()));
    PutU8(entry, 0x07, 0x1A);
    PutU64(entry, 0x08, lowestVcn);
    // The top 16 bits of a file reference hold the sequence number; 1 matches what MakeFileRecord
    // writes at 0x10.
    PutU64(entry, 0x10, recordNumber | (uint64_t{1} << 48));
    PutU16(entry, 0x18, id);
    Bytes units = Utf16(name);
    entry.insert(entry.end(), units.begin(), units.end());
    // Padding first, then the length that leads to the next entry: an unnamed entry grows from 26
    // to 32 bytes, one named "$I30" from 34 to 40.
    entry.resize(AlignUp(entry.size(), 8));
    PutU16(entry, 0x04, static_cast<uint16_t>(entry.size()));
    return entry;
}

// The key is a $FILE_NAME value with the default parent 5, whichever directory the entry is put
// in. Flag 1 says the entry has a subnode and adds 8 bytes at its end for the child's VCN, left at
// 0. For "docs" the key is 0x42 + 8 = 74 bytes, so the entry is 90 rounded up to 96, or 104 with
// flag 1.
Bytes MakeIndexEntry(uint64_t recordNumber, const std::u16string& name, uint8_t nameSpace, uint16_t flags)
{
    Bytes key = MakeFileNameValue(name, nameSpace);
    size_t length = AlignUp(0x10 + key.size(), 8) + ((flags & 1) ? 8 : 0);
    Bytes entry(0x10);
    PutU64(entry, 0x00, recordNumber | (uint64_t{1} << 48));
    PutU16(entry, 0x08, static_cast<uint16_t>(length));
    PutU16(entry, 0x0A, static_cast<uint16_t>(key.size()));
    PutU16(entry, 0x0C, flags);
    entry.insert(entry.end(), key.begin(), key.end());
    entry.resize(length);
    return entry;
}

// The entry that ends a node has no key, so it is just 16 bytes, or 24 when flag 1 adds the VCN of
// a child block, here 0. Flag 2 is what marks it as last, so flags passed in should include it.
Bytes MakeLastEntry(uint16_t flags)
{
    Bytes entry(0x10 + ((flags & 1) ? 8 : 0));
    PutU16(entry, 0x08, static_cast<uint16_t>(entry.size()));
    PutU16(entry, 0x0C, flags);
    return entry;
}

Bytes MakeIndexRootValue(const std::vector<Bytes>& entries)
{
    Bytes all = Concat(entries);
    Bytes value(0x20);
    PutU32(value, 0x00, 0x30);
    PutU32(value, 0x04, 1);
    PutU32(value, 0x08, 4096);
    PutU8(value, 0x0C, 1);
    // Offsets in the node header count from the header itself, at 0x10 in the value, so 0x10 puts
    // the first entry at 0x20. The used and allocated sizes after it count from there too and
    // therefore include the header's 16 bytes.
    PutU32(value, 0x10, 0x10);
    PutU32(value, 0x14, static_cast<uint32_t>(0x10 + all.size()));
    PutU32(value, 0x18, static_cast<uint32_t>(0x10 + all.size()));
    value.insert(value.end(), all.begin(), all.end());
    return value;
}

Bytes MakeIndexRootAttribute(const std::vector<Bytes>& entries, const std::u16string& name, uint16_t id)
{
    return MakeResidentAttribute(0x90, MakeIndexRootValue(entries), name, id);
}

Bytes FileRecordNamed(const std::u16string& name, uint8_t nameSpace)
{
    return MakeFileRecord({MakeFileNameAttribute(name, nameSpace)});
}

// The name takes id 1 and the index root id 2, so attributes passed in more need other ids to stay
// distinct within the record.
Bytes DirectoryRecord(const std::u16string& name, const std::vector<Bytes>& entries, const std::vector<Bytes>& more)
{
    std::vector<Bytes> attributes{MakeFileNameAttribute(name, 1, 1), MakeIndexRootAttribute(entries, u"$I30", 2)};
    attributes.insert(attributes.end(), more.begin(), more.end());
    return MakeFileRecord(attributes);
}

// The structure's size must be a multiple of 512, and the array must not reach a stretch's last
// two bytes. Call it once the contents are final: a later write to a stretch's end would destroy
// the sequence number a reader checks there.
void Protect(Bytes& structure, size_t arrayOffset, uint16_t sequenceNumber)
{
    const size_t stretches = structure.size() / 512;
    PutU16(structure, 0x04, static_cast<uint16_t>(arrayOffset));
    // The count includes the sequence number itself: a 1024-byte record has two stretches and a
    // count of 3.
    PutU16(structure, 0x06, static_cast<uint16_t>(stretches + 1));
    PutU16(structure, arrayOffset, sequenceNumber);
    for (size_t i = 1; i <= stretches; ++i) {
        // The original two bytes are saved in slot i before the sequence number replaces them; a
        // reader puts them back from there. For i = 1 they are bytes 510 and 511.
        structure[arrayOffset + 2 * i] = structure[i * 512 - 2];
        structure[arrayOffset + 2 * i + 1] = structure[i * 512 - 1];
        PutU16(structure, i * 512 - 2, sequenceNumber);
    }
}

// Entries must total at most 4096 - 0x40 = 4032 bytes, which is not checked here. The block's own
// VCN stays 0, so it stands for the first block of the index.
Bytes MakeIndexBlock(const std::vector<Bytes>& entries, bool protect)
{
    Bytes block(4096);
    const char signature[] = "INDX";
    for (size_t i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(signature[i]);
    Bytes all = Concat(entries);
    // The update sequence array at 0x28 takes 9 two-byte slots for the 8 stretches and ends at
    // 0x3A, so 0x40 is the next 8-byte boundary clear of it. The sizes below count from the node
    // header at 0x18.
    const size_t firstEntry = 0x40;
    PutU32(block, 0x18, static_cast<uint32_t>(firstEntry - 0x18));
    PutU32(block, 0x1C, static_cast<uint32_t>(firstEntry - 0x18 + all.size()));
    PutU32(block, 0x20, static_cast<uint32_t>(4096 - 0x18));
    std::copy(all.begin(), all.end(), block.begin() + firstEntry);
    if (protect) Protect(block, 0x28);
    return block;
}

// The first byte holds the length's width in its low half and the delta's width in its high half;
// both fields follow, low byte first. Length 1 and delta 20 give 11 01 14. A width of 0 asks for
// the smallest that fits, while a given width is used as it is, must be at most 8, and lets a test
// write a field wider or narrower than needed.
Bytes RunElement(uint64_t length, int64_t delta, unsigned lengthWidth, unsigned deltaWidth)
{
    auto widthOf = [](uint64_t value, bool isSigned) {
        unsigned width = 1;
        // Stopping at 8 keeps the shifts below 64 bits, as a full 8-byte field needs no test.
        while (width < 8) {
            if (isSigned) {
                // The delta is signed, so one byte reaches only from -128 to 127: a delta of 200
                // needs two bytes, C8 00, since C8 alone would read as -56. The length is tested
                // as unsigned, and 200 fits one byte.
                int64_t lowest = -(int64_t{1} << (8 * width - 1));
                int64_t highest = (int64_t{1} << (8 * width - 1)) - 1;
                int64_t v = static_cast<int64_t>(value);
                if (v >= lowest && v <= highest) break;
            } else if (value < (uint64_t{1} << (8 * width))) {
                break;
            }
            ++width;
        }
        return width;
    };
    if (lengthWidth == 0) lengthWidth = widthOf(length, false);
    // A delta of 0 keeps width 0 and so makes a hole; an explicit width writes a real zero delta
    // instead.
    if (deltaWidth == 0 && delta != 0) deltaWidth = widthOf(static_cast<uint64_t>(delta), true);
    Bytes element{static_cast<uint8_t>(lengthWidth | (deltaWidth << 4))};
    for (unsigned i = 0; i < lengthWidth; ++i) element.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (unsigned i = 0; i < deltaWidth; ++i)
        element.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    return element;
}

Bytes RunList(const std::vector<Bytes>& elements)
{
    Bytes list = Concat(elements);
    // A zero header byte ends the list, so even an empty list is one byte long.
    list.push_back(0);
    return list;
}

// The size must be a multiple of 512 for the update sequence array to cover it. Attributes are
// laid down in the order given, without sorting by type. With protect false the array and its
// header fields stay zero.
Bytes MakeFileRecord(const std::vector<Bytes>& attributes, size_t size, bool protect)
{
    Bytes record(size);
    const char signature[] = "FILE";
    for (size_t i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(signature[i]);
    const size_t arrayOffset = 0x30;
    // The array has one slot a stretch plus one for the sequence number: at 1024 bytes it runs
    // from 0x30 to 0x36, and the first attribute starts at 0x38.
    const size_t firstAttribute = AlignUp(arrayOffset + 2 * (size / 512 + 1), 8);
    PutU16(record, 0x10, 1);
    PutU16(record, 0x12, 1);
    PutU16(record, 0x14, static_cast<uint16_t>(firstAttribute));
    PutU16(record, 0x16, 1);
    Bytes all = Concat(attributes);
    // The 8 bytes are the end marker and its padding, so a 1024-byte record has room for 1024 - 56
    // - 8 = 960 bytes of attributes. The test must precede the copy, which has no bound of its
    // own.
    if (firstAttribute + all.size() + 8 > size) throw std::length_error("attributes do not fit the record");
    std::copy(all.begin(), all.end(), record.begin() + static_cast<std::ptrdiff_t>(firstAttribute));
    PutU32(record, firstAttribute + all.size(), 0xFFFFFFFF);
    PutU32(record, 0x18, static_cast<uint32_t>(firstAttribute + all.size() + 8));
    PutU32(record, 0x1C, static_cast<uint32_t>(size));
    // Last, because it moves bytes of the finished record into the array.
    if (protect) Protect(record, arrayOffset);
    return record;
}

// Overwrites what is there and grows the image when the part ends past it, filling any gap with
// zeros.
void SyntheticImage::Put(uint64_t offset, const Bytes& part)
{
    if (bytes.size() < offset + part.size()) bytes.resize(offset + part.size());
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Writes the boot sector alone; records and blocks are put in afterwards. The default 256 KiB
// gives 262144 / 512 = 512 sectors, and a later Put that grows the image does not update that
// count.
SyntheticImage MakeImage(size_t size)
{
    SyntheticImage image;
    image.bytes.resize(size);
    BootSectorFields fields;
    fields.totalSectors = size / fields.bytesPerSector;
    image.Put(0, MakeBootSector(fields));
    return image;
}

// Record 5 of the usual layout lands at 16384 + 5 * 1024 = 21504. A record longer than recordSize
// would run into the next one's place.
void PutRecord(SyntheticImage& image, uint64_t recordNumber, const Bytes& record, uint64_t mftOffset,
               size_t recordSize)
{
    image.Put(mftOffset + recordNumber * recordSize, record);
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "rawtree-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so it needs a writable buffer, and pattern
    // holds the real name only after it succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path, ignored);
}

// Pages of zeros are left as holes, so large synthetic volumes cost no disk.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const size_t page = 4096;
    for (size_t offset = 0; offset < bytes.size(); offset += page) {
        size_t length = std::min(page, bytes.size() - offset);
        auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        if (std::all_of(begin, begin + static_cast<std::ptrdiff_t>(length), [](uint8_t b) { return b == 0; })) continue;
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(bytes.data() + offset), static_cast<std::streamsize>(length));
    }
    // Closing flushes the buffered pages before the file is resized. The resize then supplies the
    // zeros skipped at the end, which no write reached. The stream's state is tested last so that
    // it covers a failed flush as well.
    file.close();
    std::filesystem::resize_file(path, bytes.size());
    if (!file) throw std::runtime_error("cannot write " + path);
}

// An exit code of -1 means that the pipe could not be opened or that the command did not exit
// normally, such as when a signal ended it. Standard error is not captured unless the command
// redirects it.
CommandResult RunCommand(const std::string& command)
{
    CommandResult result{"", -1};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
    // The output is read to its end first, so the command can finish writing before pclose waits
    // for it.
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// The image with a record 0 whose $DATA maps everything from the $MFT's
// cluster to the image's end, when the image has none: then the one pass over
// the $MFT serves the walk, and must walk as records read alone do.
std::optional<SyntheticImage> WithMftRecord(const SyntheticImage& image)
{
    if (image.bytes.size() < 512) return std::nullopt;
    const ByteSpan boot{image.bytes.data(), 512};
    const VolumeGeometry geometry = ReadVolumeGeometry(boot);
    const int64_t mftOffset = MftByteOffset(boot);
    // A run maps whole clusters, so the $MFT must start on a cluster boundary, and record 0 must
    // lie wholly inside the image before its bytes are looked at.
    if (mftOffset <= 0 || mftOffset % geometry.clusterBytes != 0 ||
        static_cast<uint64_t>(mftOffset) + geometry.fileRecordBytes > image.bytes.size())
        return std::nullopt;
    const auto record0 = image.bytes.begin() + mftOffset;
    // A single nonzero byte means the test put its own record 0 there, which must not be replaced.
    if (std::any_of(record0, record0 + geometry.fileRecordBytes, [](uint8_t byte) { return byte != 0; }))
        return std::nullopt;
    // The division drops a partial cluster at the end. The default image has (262144 - 16384) /
    // 4096 = 60 clusters from the $MFT on, and the run's delta is 16384 / 4096 = 4, counted from
    // cluster 0 as it is the first.
    const uint64_t clusters = (image.bytes.size() - static_cast<uint64_t>(mftOffset)) / geometry.clusterBytes;
    const Bytes runs = RunList({RunElement(clusters, mftOffset / geometry.clusterBytes)});
    SyntheticImage mapped = image;
    mapped.Put(static_cast<uint64_t>(mftOffset),
               MakeFileRecord({MakeNonResidentAttribute(0x80, runs, 0, clusters * geometry.clusterBytes)},
                              geometry.fileRecordBytes));
    return mapped;
}

}  // namespace

// The mapped copy is run for the checks inside RunOnImageFile and its result is dropped; the
// caller gets the listing of the image as it was built. The directory lives until both runs are
// over.
RunResult RunOnImage(const SyntheticImage& image)
{
    TempDir dir;
    const std::string path = dir.path + "/volume.img";
    WriteFile(path, image.bytes);
    if (std::optional<SyntheticImage> mapped = WithMftRecord(image)) {
        const std::string mappedPath = dir.path + "/mapped.img";
        WriteFile(mappedPath, mapped->bytes);
        RunOnImageFile(mappedPath);
    }
    return RunOnImageFile(path);
}

RunResult RunOnImageFile(const std::string& path, const RunSettings& settings)
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    RunEnding ending;
    int status = RunRawtree(path.c_str(), out, &ending, settings);
    // The stream's buffer and length are sure to be current only after a flush or close, so the
    // close must come before they are read. The buffer is then the caller's to free.
    std::fclose(out);
    RunResult result{std::string(text, length), status, ending};
    std::free(text);
    return result;
}

void ExpectSameListing(const RunResult& expected, const RunResult& run, const char* how)
{
    // The form with both ends stops at the shorter output, so listings match only if both
    // iterators reach their ends. For "ab" against "abc" the expected side is at its end and the
    // other is not, which fails at byte 2.
    const auto [expectedEnd, runEnd] =
        std::mismatch(expected.output.begin(), expected.output.end(), run.output.begin(), run.output.end());
    EXPECT_TRUE(expectedEnd == expected.output.end() && runEnd == run.output.end())
        << "the listing " << how << " differs at byte " << (expectedEnd - expected.output.begin()) << ":\n"
        << std::string(runEnd, run.output.end()).substr(0, 300) << "\nagainst\n"
        << std::string(expectedEnd, expected.output.end()).substr(0, 300);
    EXPECT_EQ(expected.status, run.status) << how;
}

// Runs the driver 14 times: once with default settings, six variants, one timed run and two modes
// on three thread counts. The first result is the reference and the one returned. The runs inside
// pass settings explicitly and so reach the other overload, which does no comparing.
RunResult RunOnImageFile(const std::string& path)
{
    RunResult fromModel = RunOnImageFile(path, RunSettings{});
    // The model's passes must list exactly as records and blocks read one at
    // a time, and alike on any number of threads: more than the work can use
    // too, and one a processor.
    const unsigned processors = PlatformProcessorCount();
    // Settings are given by position: the model's budget first, where 0 means reading one at a
    // time, and the thread count last.
    const struct {
        const char* how;
        RunSettings settings;
    } variants[] = {
        {"read a record and a block at a time", {0, nullptr, 1}},
        {"on one thread", {MODEL_BUDGET_BYTES, nullptr, 1}},
        {"on two threads", {MODEL_BUDGET_BYTES, nullptr, 2}},
        {"on three threads", {MODEL_BUDGET_BYTES, nullptr, 3}},
        {"on eight threads", {MODEL_BUDGET_BYTES, nullptr, 8}},
        {"on a thread a processor", {MODEL_BUDGET_BYTES, nullptr, processors}},
    };
    for (const auto& variant : variants) ExpectSameListing(fromModel, RunOnImageFile(path, variant.settings), variant.how);
    // The bench's stage table times every stage and wait on every thread: the same listing.
    StageTimes times;
    RunSettings timed;
    timed.threads = 3;
    timed.stages = &times;
    ExpectSameListing(fromModel, RunOnImageFile(path, timed), "with its stages timed, on three threads");
    // The tree planned and rendered in parts must be the tree listed entry by
    // entry, which is the plan's fallback, on one thread and on several.
    for (unsigned threads : {1u, 3u, 8u}) {
        RunSettings entryByEntry;
        entryByEntry.threads = threads;
        entryByEntry.entryByEntry = true;
        ExpectSameListing(fromModel, RunOnImageFile(path, entryByEntry), "listed entry by entry");
        // Each visit rendered apart, so that the parts of many pass between the threads.
        RunSettings visitByVisit;
        visitByVisit.threads = threads;
        visitByVisit.listingChunkEntries = 1;
        ExpectSameListing(fromModel, RunOnImageFile(path, visitByVisit), "rendered a visit at a time");
    }
    return fromModel;
}

// 0x4000 is byte 16384, cluster 4 of 4096 bytes, so this text depends on the defaults in
// BootSectorFields.
const char* const kImageHeader =
    "rawtree: NTFS directory tree from raw sectors\nNTFS    \n"
    "The First MFT HIGH is 0x00000000\nThe First MFT LOW  is 0x00004000\n";

SyntheticImage MakeSampleVolume()
{
    SyntheticImage image = MakeImage();
    const Bytes standardInformation = MakeResidentAttribute(0x10, Bytes(0x48), u"", 0);
    // Record 5 is the root directory. Its index goes on in a block: the last entry has flags 3, so
    // it ends the node and points to child VCN 0, the $I30 run maps that to cluster 20, and the
    // bitmap's first bit marks the block as used.
    PutRecord(image, 5,
              MakeFileRecord({standardInformation, MakeFileNameAttribute(u".", 3, 1),
                              MakeIndexRootAttribute({MakeIndexEntry(5, u".", 3), MakeIndexEntry(16, u"a.txt", 1),
                                                      MakeIndexEntry(17, u"docs", 0, 1),
                                                      MakeIndexEntry(17, u"DOCS~1", 2),
                                                      MakeIndexEntry(18, u"100%s.txt", 3), MakeLastEntry(3)},
                                                     u"$I30", 2),
                              MakeNonResidentAttribute(0xA0, RunList({RunElement(1, 20)}), 0, 4096, u"$I30", 3),
                              MakeResidentAttribute(0xB0, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}, u"$I30", 4)}));
    // The offset must agree with RunElement(1, 20) in record 5. Entry "zeta" names record 19,
    // which ends the listing with the invalid record message.
    image.Put(20 * 4096, MakeIndexBlock({MakeIndexEntry(19, u"zeta", 1), MakeLastEntry()}));
    PutRecord(image, 16,
              MakeFileRecord({standardInformation, MakeFileNameAttribute(u"a.txt", 1, 1),
                              MakeNonResidentAttribute(0x80, RunList({RunElement(1, 30)}), 0, 100, u"", 2)}));
    // Entry "loop" leads back to record 5, which is still being walked, so the listing shows the
    // name without descending again.
    PutRecord(image, 17,
              MakeFileRecord({MakeFileNameAttribute(u"docs", 0, 1),
                              MakeIndexRootAttribute({MakeIndexEntry(20, u"inner.bin", 0),
                                                      MakeIndexEntry(5, u"loop", 1), MakeLastEntry()})}));
    // The second name is in namespace 2, the short DOS names: its attribute gives a "File Name"
    // heading in the listing with no name under it.
    PutRecord(image, 18,
              MakeFileRecord({MakeFileNameAttribute(u"100%s.txt", 1, 1), MakeFileNameAttribute(u"100S~1.TXT", 2, 2)}));
    // Record 19 stays zero: not a file record.
    PutRecord(image, 20, MakeFileRecord({MakeFileNameAttribute(u"inner.bin", 0, 1)}));
    return image;
}

// Follows the walk depth first: each entry's name is followed by what its record holds, so docs
// and inner.bin come before 100%s.txt, and the root's index block comes after its index root. The
// entry DOCS~1 is left out, and "." is shown without entering record 5 again.
const char* const kSampleVolumeListing =
    "rawtree: NTFS directory tree from raw sectors\n"
    "NTFS    \n"
    "The First MFT HIGH is 0x00000000\n"
    "The First MFT LOW  is 0x00004000\n"
    "File Name\n"
    "\tFile Name: .\n"
    "Index Root\n"
    "\tFile Name: .\n"
    "\tFile Name: a.txt\n"
    "File Name\n"
    "\tFile Name: a.txt\n"
    "\tFile Name: docs\n"
    "File Name\n"
    "\tFile Name: docs\n"
    "Index Root\n"
    "\tFile Name: inner.bin\n"
    "File Name\n"
    "\tFile Name: inner.bin\n"
    "\tFile Name: loop\n"
    "\tFile Name: 100%s.txt\n"
    "File Name\n"
    "\tFile Name: 100%s.txt\n"
    "File Name\n"
    "Index Allocation\n"
    "\tFile Name: zeta\n"
    "invalid file record!\n";
