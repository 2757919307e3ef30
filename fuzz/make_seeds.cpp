// Writes small synthetic NTFS images into a directory, as the fuzzer's seed
// corpus. Each reaches the deep parts of the walk: $MFT runs (fragmented, or
// continued in an extension record), resident and non-resident attribute
// lists, index roots, index blocks behind run lists with holes, $I30 bitmaps,
// and the backup boot sector standing in for a zeroed first one. Others are
// whole disks holding such volumes, behind an MBR with a chain of EBRs or a
// GPT (with 512- and 4096-byte sectors, and with its primary header zeroed),
// and such disks whose tables are at fault (overlaps, a looping chain, an
// entry that ends before it starts), so that the fuzzer reaches the
// partition table readers, and disks whose tables are lost, so that it
// reaches the search for their volumes. Two lose record 0, whose $MFT is found
// by their records' own numbers, among stale copies. One name holds control characters, for the
// fuzzer's check that no line does as printed.
//
// Usage: fuzz_make_seeds DIRECTORY
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, size_t at, uint64_t value, unsigned width)
{
    if (b.size() < at + width) b.resize(at + width);
    for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

void PadTo8(Bytes& b) { b.resize((b.size() + 7) & ~size_t{7}); }

// UTF-16LE from UTF-8; a code point past the Basic Multilingual Plane as
// its surrogate pair.
Bytes Utf16(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = static_cast<uint8_t>(text[i]);
        if (c >= 0xF0) {
            c = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
            i += 4;
            const uint32_t high = 0xD800 + ((c - 0x10000) >> 10), low = 0xDC00 + ((c - 0x10000) & 0x3FF);
            for (const uint32_t unit : {high, low}) {
                out.push_back(static_cast<uint8_t>(unit));
                out.push_back(static_cast<uint8_t>(unit >> 8));
            }
            continue;
        }
        if (c >= 0xE0) {
            c = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xC0) {
            c = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

uint64_t Ref(uint64_t record) { return record | (uint64_t{1} << 48); }

constexpr uint32_t kStandardInformation = 0x10, kAttributeList = 0x20, kFileName = 0x30, kData = 0x80,
                   kIndexRoot = 0x90, kIndexAllocation = 0xA0, kBitmap = 0xB0;
constexpr uint8_t kPosix = 0, kWin32 = 1, kDos = 2, kWin32AndDos = 3;

// A name with a line break, a terminal escape, a C1 control, a right-to-left
// override and a backslash, which the listing prints escaped.
const std::string kCraftedName = "alpha\n\tFile Name: x\x1b[2J\xC2\x9B\xE2\x80\xAE\\.dat";

Bytes FileNameValue(uint64_t parent, const std::string& name, uint8_t nameSpace, bool directory = false)
{
    Bytes v(0x42);
    Put(v, 0x00, Ref(parent), 8);
    for (size_t t = 0x08; t < 0x28; t += 8) Put(v, t, 0x01D0000000000000, 8);
    Put(v, 0x38, directory ? 0x10000000 : 0x20, 4);
    Bytes units = Utf16(name);
    v[0x40] = static_cast<uint8_t>(units.size() / 2);
    v[0x41] = nameSpace;
    Append(v, units);
    return v;
}

// An index entry with a $FILE_NAME key; child adds the sub-node VCN.
Bytes IndexEntry(uint64_t record, const Bytes& key, uint16_t flags = 0, uint64_t childVcn = 0)
{
    Bytes e(0x10);
    Put(e, 0x00, Ref(record), 8);
    Put(e, 0x0A, key.size(), 2);
    Append(e, key);
    PadTo8(e);
    if (flags & 1) Put(e, e.size(), childVcn, 8);
    Put(e, 0x08, e.size(), 2);
    Put(e, 0x0C, flags, 2);
    return e;
}

Bytes LastEntry(uint16_t flags = 2)
{
    Bytes e(flags & 1 ? 0x18 : 0x10);
    Put(e, 0x08, e.size(), 2);
    Put(e, 0x0C, flags, 2);
    return e;
}

Bytes Entries(uint64_t parent, const std::vector<std::pair<uint64_t, std::string>>& names)
{
    Bytes all;
    for (const auto& [record, name] : names) Append(all, IndexEntry(record, FileNameValue(parent, name, kPosix)));
    return all;
}

// Index header at 0 of the returned bytes, entries right after it.
Bytes IndexNode(const Bytes& entries, uint32_t allocated, bool hasChildren)
{
    Bytes node(0x10);
    Put(node, 0x00, 0x10, 4);
    Put(node, 0x04, 0x10 + entries.size(), 4);
    Put(node, 0x08, allocated ? allocated : 0x10 + entries.size(), 4);
    node[0x0C] = hasChildren ? 1 : 0;
    Append(node, entries);
    return node;
}

Bytes IndexRootValue(const Bytes& entries, bool hasChildren, uint32_t clusterBytes)
{
    Bytes v(0x10);
    Put(v, 0x00, kFileName, 4);
    Put(v, 0x04, 1, 4);  // file-name collation
    Put(v, 0x08, 4096, 4);
    v[0x0C] = static_cast<uint8_t>(clusterBytes >= 4096 ? 1 : 4096 / clusterBytes);
    Append(v, IndexNode(entries, 0, hasChildren));
    return v;
}

// Run list: (length, lcn) pairs, lcn < 0 for a hole.
Bytes RunList(const std::vector<std::pair<uint64_t, int64_t>>& runs)
{
    auto width = [](int64_t v, bool isSigned) {
        unsigned n = 1;
        while (n < 8) {
            int64_t lo = isSigned ? -(int64_t{1} << (8 * n - 1)) : 0;
            int64_t hi = isSigned ? (int64_t{1} << (8 * n - 1)) - 1 : (int64_t{1} << (8 * n)) - 1;
            if (v >= lo && v <= hi) break;
            ++n;
        }
        return n;
    };
    Bytes out;
    int64_t previous = 0;
    for (const auto& [length, lcn] : runs) {
        unsigned lw = width(static_cast<int64_t>(length), false);
        unsigned ow = lcn < 0 ? 0 : width(lcn - previous, true);
        out.push_back(static_cast<uint8_t>(ow << 4 | lw));
        for (unsigned i = 0; i < lw; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
        for (unsigned i = 0; i < ow; ++i) out.push_back(static_cast<uint8_t>((lcn - previous) >> (8 * i)));
        if (lcn >= 0) previous = lcn;
    }
    out.push_back(0);
    return out;
}

class Record {
public:
    // base: the record this extension record belongs to, or -1 in a base record.
    Record(uint32_t size, uint16_t flags, int64_t base = -1) : bytes_(size)
    {
        std::memcpy(bytes_.data(), "FILE", 4);
        usaCount_ = static_cast<uint16_t>(size / 512 + 1);
        Put(bytes_, 0x04, 0x30, 2);
        Put(bytes_, 0x06, usaCount_, 2);
        Put(bytes_, 0x10, 1, 2);
        Put(bytes_, 0x12, 1, 2);
        end_ = (0x30 + 2 * usaCount_ + 7) & ~size_t{7};
        Put(bytes_, 0x14, end_, 2);
        Put(bytes_, 0x16, flags, 2);
        Put(bytes_, 0x1C, size, 4);
        Put(bytes_, 0x20, base < 0 ? 0 : Ref(static_cast<uint64_t>(base)), 8);
    }

    // Returns the attribute id, for attribute lists.
    uint16_t Resident(uint32_t type, const std::string& name, const Bytes& value)
    {
        Bytes a(0x18);
        Bytes units = Utf16(name);
        Put(a, 0x00, type, 4);
        a[0x09] = static_cast<uint8_t>(units.size() / 2);
        Put(a, 0x0A, 0x18, 2);
        Append(a, units);
        PadTo8(a);
        Put(a, 0x10, value.size(), 4);
        Put(a, 0x14, a.size(), 2);
        Append(a, value);
        return Add(a);
    }

    uint16_t NonResident(uint32_t type, const std::string& name, const Bytes& runs, uint64_t lowVcn,
                         uint64_t highVcn, uint64_t dataSize, uint32_t clusterBytes)
    {
        Bytes a(0x40);
        Bytes units = Utf16(name);
        Put(a, 0x00, type, 4);
        a[0x08] = 1;
        a[0x09] = static_cast<uint8_t>(units.size() / 2);
        Put(a, 0x0A, 0x40, 2);
        Put(a, 0x10, lowVcn, 8);
        Put(a, 0x18, highVcn, 8);
        Append(a, units);
        PadTo8(a);
        Put(a, 0x20, a.size(), 2);
        if (lowVcn == 0) {
            uint64_t allocated = (dataSize + clusterBytes - 1) / clusterBytes * clusterBytes;
            Put(a, 0x28, allocated, 8);
            Put(a, 0x30, dataSize, 8);
            Put(a, 0x38, dataSize, 8);
        }
        Append(a, runs);
        return Add(a);
    }

    // Closes the attributes and applies the update sequence if asked.
    Bytes Finish(bool usa, uint16_t usn)
    {
        Put(bytes_, end_, 0xFFFFFFFF, 4);
        Put(bytes_, 0x18, end_ + 8, 4);
        Put(bytes_, 0x28, nextId_, 2);
        Bytes out = bytes_;
        Protect(out, 0x30, usaCount_, usa, usn);
        return out;
    }

    static void Protect(Bytes& b, size_t arrayOffset, uint16_t count, bool usa, uint16_t usn)
    {
        if (!usa) {
            Put(b, 0x04, 0, 2);
            Put(b, 0x06, 0, 2);
            return;
        }
        Put(b, arrayOffset, usn, 2);
        for (size_t i = 1; i < count; ++i) {
            b[arrayOffset + 2 * i] = b[i * 512 - 2];
            b[arrayOffset + 2 * i + 1] = b[i * 512 - 1];
            Put(b, i * 512 - 2, usn, 2);
        }
    }

private:
    uint16_t Add(Bytes a)
    {
        PadTo8(a);
        Put(a, 0x04, a.size(), 4);
        uint16_t id = nextId_++;
        Put(a, 0x0E, id, 2);
        if (end_ + a.size() + 8 > bytes_.size()) {
            std::fprintf(stderr, "record overflow\n");
            std::exit(1);
        }
        std::memcpy(bytes_.data() + end_, a.data(), a.size());
        end_ += a.size();
        return id;
    }

    Bytes bytes_;
    size_t end_;
    uint16_t usaCount_;
    uint16_t nextId_ = 0;
};

Bytes AttributeListEntry(uint32_t type, const std::string& name, uint64_t lowVcn, uint64_t record, uint16_t id)
{
    Bytes e(0x1A);
    Bytes units = Utf16(name);
    Put(e, 0x00, type, 4);
    e[0x06] = static_cast<uint8_t>(units.size() / 2);
    e[0x07] = 0x1A;
    Put(e, 0x08, lowVcn, 8);
    Put(e, 0x10, Ref(record), 8);
    Put(e, 0x18, id, 2);
    Append(e, units);
    PadTo8(e);
    Put(e, 0x04, e.size(), 2);
    return e;
}

Bytes IndexBlock(const Bytes& entries, uint64_t vcn, bool usa, uint16_t usn)
{
    Bytes b(4096);
    std::memcpy(b.data(), "INDX", 4);
    Put(b, 0x04, 0x28, 2);
    Put(b, 0x06, 9, 2);
    Put(b, 0x10, vcn, 8);
    Bytes node = IndexNode(entries, 4096 - 0x18, false);
    Put(node, 0x00, 0x28, 4);  // entries after the update sequence array
    Put(node, 0x04, 0x28 + entries.size(), 4);
    std::memcpy(b.data() + 0x18, node.data(), 0x10);
    std::memcpy(b.data() + 0x40, entries.data(), entries.size());
    Record::Protect(b, 0x28, 9, usa, usn);
    return b;
}

Bytes StandardInformation()
{
    Bytes v(0x48);
    for (size_t t = 0; t < 0x20; t += 8) Put(v, t, 0x01D0000000000000, 8);
    return v;
}

struct Options {
    const char* fileName;
    uint32_t clusterBytes;
    bool usa;
    bool mftListExtension;     // $MFT's second extent in record 15, through an $ATTRIBUTE_LIST
    bool nonResidentMisc;      // non-resident $BITMAP and attribute list (512-byte clusters only)
    bool sparseAllocation;     // index block 0 is a hole, block 1 holds the entries
    bool rootOnly;             // a small volume: root with a resident index only
    bool backupOnly;           // the first sector zeroed, its copy in the backup's place
    bool lostRecord0 = false;  // record 0 zeroed (its mirror cluster holds none): the $MFT found by its records
};

// Byte layout shared by all seeds.
constexpr uint32_t kRecordBytes = 1024;
constexpr uint64_t kMftFirst = 8192;    // records 0-15
constexpr uint64_t kIndexBlock = 24576;
constexpr uint64_t kMisc = 28672;       // bitmap, attribute list, file data
constexpr uint64_t kMftSecond = 32768;  // records 16-31
constexpr uint64_t kImageBytes = 49152;

Bytes MakeImage(const Options& o)
{
    const uint32_t c = o.clusterBytes;
    const uint64_t imageBytes = o.rootOnly ? kIndexBlock : kImageBytes;
    Bytes image(imageBytes);
    uint16_t usn = 3;

    // Boot sector.
    const uint8_t jump[3] = {0xEB, 0x52, 0x90};
    std::memcpy(image.data(), jump, 3);
    std::memcpy(image.data() + 3, "NTFS    ", 8);
    Put(image, 0x0B, 512, 2);
    image[0x0D] = static_cast<uint8_t>(c / 512);
    image[0x15] = 0xF8;
    Put(image, 0x28, imageBytes / 512 - 1, 8);
    Put(image, 0x30, kMftFirst / c, 8);
    Put(image, 0x38, kMftFirst / c + 1, 8);
    image[0x40] = 0xF6;
    image[0x44] = c >= 4096 ? 1 : 0xF4;
    Put(image, 0x48, 0x1234567890ABCDEF, 8);
    Put(image, 0x1FE, 0xAA55, 2);

    auto place = [&](uint64_t record, Bytes bytes) {
        // Its own number, which places it when record 0 is lost.
        if (o.lostRecord0) Put(bytes, 0x2C, record, 4);
        uint64_t at = record < 16 ? kMftFirst + record * kRecordBytes : kMftSecond + (record - 16) * kRecordBytes;
        std::memcpy(image.data() + at, bytes.data(), bytes.size());
    };
    auto lcn = [c](uint64_t byteOffset) { return static_cast<int64_t>(byteOffset / c); };
    const uint64_t firstRunClusters = 16 * kRecordBytes / c;
    const uint64_t mftClusters = o.rootOnly ? firstRunClusters : 2 * firstRunClusters;

    // Record 0: $MFT.
    {
        Record r(kRecordBytes, 1);
        uint16_t si = r.Resident(kStandardInformation, "", StandardInformation());
        if (o.mftListExtension) {
            Bytes list;
            Append(list, AttributeListEntry(kStandardInformation, "", 0, 0, si));
            Append(list, AttributeListEntry(kFileName, "", 0, 0, 2));
            Append(list, AttributeListEntry(kData, "", 0, 0, 3));
            Append(list, AttributeListEntry(kData, "", firstRunClusters, 15, 0));
            r.Resident(kAttributeList, "", list);
        }
        r.Resident(kFileName, "", FileNameValue(5, "$MFT", kWin32AndDos));
        Bytes runs = o.mftListExtension || o.rootOnly
                         ? RunList({{firstRunClusters, lcn(kMftFirst)}})
                         : RunList({{firstRunClusters, lcn(kMftFirst)}, {firstRunClusters, lcn(kMftSecond)}});
        uint64_t high = (o.mftListExtension ? firstRunClusters : mftClusters) - 1;
        r.NonResident(kData, "", runs, 0, high, mftClusters * c, c);
        place(0, r.Finish(o.usa, usn++));
    }
    if (o.mftListExtension) {
        Record r(kRecordBytes, 1, 0);
        r.NonResident(kData, "", RunList({{firstRunClusters, lcn(kMftSecond)}}), firstRunClusters,
                      mftClusters - 1, 0, c);
        place(15, r.Finish(o.usa, usn++));
    }

    // Record 5: the root directory.
    {
        Record r(kRecordBytes, 3);
        r.Resident(kStandardInformation, "", StandardInformation());
        r.Resident(kFileName, "", FileNameValue(5, ".", kWin32AndDos, true));
        if (o.rootOnly) {
            Bytes entries = Entries(5, {{0, "$MFT"}, {6, "readme.txt"}, {7, "notes.md"}});
            Append(entries, LastEntry());
            r.Resident(kIndexRoot, "$I30", IndexRootValue(entries, false, c));
            place(5, r.Finish(o.usa, usn++));
        } else {
            Bytes entries = Entries(5, {{0, "$MFT"}, {16, "docs"}});
            Append(entries, IndexEntry(17, FileNameValue(5, "readme.txt", kWin32AndDos), 1, 0));
            Append(entries, LastEntry(3));
            r.Resident(kIndexRoot, "$I30", IndexRootValue(entries, true, c));

            const uint64_t blockClusters = c >= 4096 ? 1 : 4096 / c;
            std::vector<std::pair<uint64_t, int64_t>> runs;
            if (o.sparseAllocation) {
                runs = {{blockClusters, -1}, {blockClusters, lcn(kIndexBlock)}};
            } else if (blockClusters > 1) {
                runs = {{blockClusters / 2, lcn(kIndexBlock)}, {blockClusters / 2, lcn(kIndexBlock) + blockClusters / 2}};
            } else {
                runs = {{1, lcn(kIndexBlock)}};
            }
            uint64_t blocks = o.sparseAllocation ? 2 : 1;
            r.NonResident(kIndexAllocation, "$I30", RunList(runs), 0, blocks * blockClusters - 1, blocks * 4096, c);

            Bytes bitmap(8);
            bitmap[0] = o.sparseAllocation ? 0x03 : 0x01;
            if (o.nonResidentMisc) {
                std::memcpy(image.data() + kMisc, bitmap.data(), bitmap.size());
                r.NonResident(kBitmap, "$I30", RunList({{1, lcn(kMisc)}}), 0, 0, 8, c);
            } else {
                r.Resident(kBitmap, "$I30", bitmap);
            }
            place(5, r.Finish(o.usa, usn++));

            Bytes inBlock;
            Append(inBlock, IndexEntry(24, FileNameValue(5, kCraftedName, kPosix)));
            Append(inBlock, IndexEntry(18, FileNameValue(5, "big.bin", kWin32AndDos)));
            Append(inBlock, IndexEntry(25, FileNameValue(5, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81.txt", kWin32)));
            Append(inBlock, IndexEntry(26, FileNameValue(5, "Zeta Long Name.log", kWin32)));
            Append(inBlock, IndexEntry(26, FileNameValue(5, "ZETALO~1.LOG", kDos)));
            // Enough entries that keys cross the 512-byte stretch ends.
            for (int i = 0; i < 6; ++i)
                Append(inBlock, IndexEntry(27, FileNameValue(5, "padding-entry-with-a-long-name-" + std::to_string(i), kPosix)));
            Append(inBlock, LastEntry());
            Bytes block = IndexBlock(inBlock, o.sparseAllocation ? blockClusters : 0, o.usa, usn++);
            std::memcpy(image.data() + kIndexBlock, block.data(), block.size());
        }
    }

    auto plainFile = [&](uint64_t record, uint64_t parent, const std::string& name, uint8_t nameSpace) {
        Record r(kRecordBytes, 1);
        r.Resident(kStandardInformation, "", StandardInformation());
        r.Resident(kFileName, "", FileNameValue(parent, name, nameSpace));
        r.Resident(kData, "", Bytes(name.begin(), name.end()));
        place(record, r.Finish(o.usa, usn++));
    };

    if (o.rootOnly) {
        plainFile(6, 5, "readme.txt", kWin32AndDos);
        plainFile(7, 5, "notes.md", kPosix);
        return image;
    }
    plainFile(17, 5, "readme.txt", kWin32AndDos);

    // Record 16: docs, a directory with a resident index.
    {
        Record r(kRecordBytes, 3);
        r.Resident(kStandardInformation, "", StandardInformation());
        r.Resident(kFileName, "", FileNameValue(5, "docs", kWin32AndDos, true));
        Bytes entries = Entries(16, {{21, "deep"}, {20, "note.txt"}});
        Append(entries, LastEntry());
        r.Resident(kIndexRoot, "$I30", IndexRootValue(entries, false, c));
        place(16, r.Finish(o.usa, usn++));
    }

    // Records 18 and 19: big.bin, whose name and data are in an extension record.
    {
        Record ext(kRecordBytes, 1, 18);
        uint16_t nameId = ext.Resident(kFileName, "", FileNameValue(5, "big.bin", kWin32AndDos));
        uint16_t dataId = ext.NonResident(kData, "", c < 4096 ? RunList({{1, -1}, {1, lcn(kMisc) + 2}}) : RunList({{2, -1}}),
                                          0, 1, 2 * c, c);
        place(19, ext.Finish(o.usa, usn++));

        Record r(kRecordBytes, 1);
        uint16_t si = r.Resident(kStandardInformation, "", StandardInformation());
        Bytes list;
        Append(list, AttributeListEntry(kStandardInformation, "", 0, 18, si));
        Append(list, AttributeListEntry(kFileName, "", 0, 19, nameId));
        Append(list, AttributeListEntry(kData, "", 0, 19, dataId));
        r.Resident(kAttributeList, "", list);
        place(18, r.Finish(o.usa, usn++));
    }

    plainFile(20, 16, "note.txt", kWin32AndDos);

    // Records 21 and 22: deep, a directory whose index root is in an extension record.
    {
        Record ext(kRecordBytes, 3, 21);
        Bytes entries = Entries(21, {{23, "inner.txt"}});
        Append(entries, LastEntry());
        uint16_t rootId = ext.Resident(kIndexRoot, "$I30", IndexRootValue(entries, false, c));
        place(22, ext.Finish(o.usa, usn++));

        Record r(kRecordBytes, 3);
        uint16_t si = r.Resident(kStandardInformation, "", StandardInformation());
        Bytes list;
        Append(list, AttributeListEntry(kStandardInformation, "", 0, 21, si));
        Append(list, AttributeListEntry(kFileName, "", 0, 21, 2));
        Append(list, AttributeListEntry(kIndexRoot, "$I30", 0, 22, rootId));
        if (o.nonResidentMisc) {
            std::memcpy(image.data() + kMisc + c, list.data(), list.size());
            r.NonResident(kAttributeList, "", RunList({{1, lcn(kMisc) + 1}}), 0, 0, list.size(), c);
        } else {
            r.Resident(kAttributeList, "", list);
        }
        r.Resident(kFileName, "", FileNameValue(16, "deep", kWin32AndDos, true));  // id 2
        place(21, r.Finish(o.usa, usn++));
    }

    plainFile(23, 21, "inner.txt", kPosix);
    plainFile(24, 5, kCraftedName, kPosix);
    plainFile(25, 5, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81.txt", kWin32);
    {
        Record r(kRecordBytes, 1);
        r.Resident(kStandardInformation, "", StandardInformation());
        r.Resident(kFileName, "", FileNameValue(5, "Zeta Long Name.log", kWin32));
        r.Resident(kFileName, "", FileNameValue(5, "ZETALO~1.LOG", kDos));
        place(26, r.Finish(o.usa, usn++));
    }
    plainFile(27, 5, "padding", kPosix);
    if (c < 4096) std::memcpy(image.data() + kMisc + 2 * c, "big.bin data", 12);
    if (o.backupOnly) {
        std::memcpy(image.data() + imageBytes - 512, image.data(), 512);
        std::memset(image.data(), 0, 512);
    }
    if (o.lostRecord0) {
        // Every other record formatted, as NTFS leaves them, not in use.
        for (uint64_t record = 1; record < 32; ++record) {
            const uint64_t at = record < 16 ? kMftFirst + record * kRecordBytes : kMftSecond + (record - 16) * kRecordBytes;
            if (image[at] == 0) place(record, Record(kRecordBytes, 0).Finish(o.usa, usn++));
        }
        std::memset(image.data() + kMftFirst, 0, kRecordBytes);
        // And the mirror's copy, at the cluster after the $MFT's first.
        std::memset(image.data() + (kMftFirst / c + 1) * c, 0, kRecordBytes);
        // A stale copy of records 16 to 19 past the $MFT, their sequence
        // numbers higher and their names changed, in a volume grown to hold it.
        Bytes stale(image.begin() + kMftSecond, image.begin() + kMftSecond + 4 * kRecordBytes);
        for (size_t at = 0; at < stale.size(); at += kRecordBytes) stale[at + 0x10] += 2;
        for (size_t at = 0; at + 8 <= stale.size(); ++at)
            if (std::memcmp(stale.data() + at, "d\0o\0c\0s\0", 8) == 0) stale[at] = 'D';
        Append(image, stale);
        Put(image, 0x28, image.size() / 512 - 1, 8);
    }
    return image;
}

// ---------------------------------------------------------------------------
// Whole disks.

void PutBytes(Bytes& disk, uint64_t at, const Bytes& bytes)
{
    if (disk.size() < at + bytes.size()) disk.resize(at + bytes.size());
    std::memcpy(disk.data() + at, bytes.data(), bytes.size());
}

// Field at (8: first sector, 12: sector count) of an MBR or EBR entry.
uint64_t LoadEntry(const Bytes& disk, uint64_t sectorOffset, unsigned slot, size_t field)
{
    const size_t at = sectorOffset + 0x1BE + 16 * slot + field;
    return disk[at] | uint64_t{disk[at + 1]} << 8 | uint64_t{disk[at + 2]} << 16 | uint64_t{disk[at + 3]} << 24;
}

// One MBR or EBR entry at slot of the sector at sectorOffset.
void PutMbrEntry(Bytes& disk, uint64_t sectorOffset, unsigned slot, uint8_t type, uint64_t first, uint64_t count)
{
    const size_t at = sectorOffset + 0x1BE + 16 * slot;
    disk[at] = 0x00;
    disk[at + 4] = type;
    Put(disk, at + 8, first, 4);
    Put(disk, at + 12, count, 4);
    Put(disk, sectorOffset + 0x1FE, 0xAA55, 2);
}

// An MBR disk: a primary NTFS volume, a primary that holds no volume, and an
// extended partition whose chain of two EBRs holds two more NTFS volumes.
Bytes MbrDisk()
{
    const Bytes first = MakeImage({"", 4096, true, false, false, false, true, false});
    const Bytes logical = MakeImage({"", 512, true, false, false, false, true, false});
    constexpr uint64_t kSector = 512;
    const uint64_t firstLba = 8, emptyLba = firstLba + first.size() / kSector, extendedLba = emptyLba + 8;
    const uint64_t logicalSectors = logical.size() / kSector;
    Bytes disk((extendedLba + 2 * (1 + logicalSectors)) * kSector);
    PutMbrEntry(disk, 0, 0, 0x07, firstLba, first.size() / kSector);
    PutMbrEntry(disk, 0, 1, 0x83, emptyLba, 8);
    PutMbrEntry(disk, 0, 2, 0x05, extendedLba, 2 * (1 + logicalSectors));
    PutBytes(disk, firstLba * kSector, first);
    for (uint64_t i = 0; i < 2; ++i) {
        const uint64_t ebr = extendedLba + i * (1 + logicalSectors);
        PutMbrEntry(disk, ebr * kSector, 0, 0x07, 1, logicalSectors);
        if (i == 0) PutMbrEntry(disk, ebr * kSector, 1, 0x05, 1 + logicalSectors, 1 + logicalSectors);
        PutBytes(disk, (ebr + 1) * kSector, logical);
    }
    return disk;
}

uint32_t Crc32(const uint8_t* bytes, size_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// A GPT header at lba whose entry array lies at entriesLba.
void PutGptHeader(Bytes& disk, uint32_t sectorBytes, uint64_t lba, uint64_t alternateLba, uint64_t entriesLba,
                  uint64_t lastLba, const Bytes& entries, uint32_t entryCount)
{
    Bytes header(92);
    std::memcpy(header.data(), "EFI PART", 8);
    Put(header, 0x08, 0x00010000, 4);
    Put(header, 0x0C, 92, 4);
    Put(header, 0x18, lba, 8);
    Put(header, 0x20, alternateLba, 8);
    Put(header, 0x28, 34, 8);
    Put(header, 0x30, lastLba - 34, 8);
    Put(header, 0x38, 0x0123456789ABCDEF, 8);
    Put(header, 0x48, entriesLba, 8);
    Put(header, 0x50, entryCount, 4);
    Put(header, 0x54, 128, 4);
    Put(header, 0x58, Crc32(entries.data(), entries.size()), 4);
    Put(header, 0x10, Crc32(header.data(), header.size()), 4);
    PutBytes(disk, lba * sectorBytes, header);
    PutBytes(disk, entriesLba * sectorBytes, entries);
}

// A GPT disk: a protective MBR, an EFI entry holding nothing, and two NTFS
// volumes; the backup header at the last sector.
Bytes GptDisk(uint32_t sectorBytes, bool zeroPrimary)
{
    const Bytes volume = MakeImage({"", 4096, true, false, false, false, true, false});
    const uint64_t volumeSectors = (volume.size() + sectorBytes - 1) / sectorBytes;
    constexpr uint32_t kEntries = 4;  // one sector of entries at 512 bytes
    const uint64_t efiLba = 34, firstNtfs = efiLba + 8, secondNtfs = firstNtfs + volumeSectors;
    const uint64_t lastLba = secondNtfs + volumeSectors + (kEntries * 128 + sectorBytes - 1) / sectorBytes;
    Bytes disk((lastLba + 1) * sectorBytes);
    PutMbrEntry(disk, 0, 0, 0xEE, 1, lastLba);
    Bytes entries(kEntries * 128);
    const uint8_t efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    const struct {
        const uint8_t* type;
        uint64_t first, count;
    } partitions[] = {{efi, efiLba, 8}, {basicData, firstNtfs, volumeSectors}, {basicData, secondNtfs, volumeSectors}};
    for (size_t i = 0; i < 3; ++i) {
        std::memcpy(entries.data() + 128 * i, partitions[i].type, 16);
        Put(entries, 128 * i + 16, 0x1000 + i, 8);
        Put(entries, 128 * i + 0x20, partitions[i].first, 8);
        Put(entries, 128 * i + 0x28, partitions[i].first + partitions[i].count - 1, 8);
    }
    PutBytes(disk, firstNtfs * sectorBytes, volume);
    PutBytes(disk, secondNtfs * sectorBytes, volume);
    PutGptHeader(disk, sectorBytes, 1, lastLba, 2, lastLba, entries, kEntries);
    PutGptHeader(disk, sectorBytes, lastLba, 1, secondNtfs + volumeSectors, lastLba, entries, kEntries);
    if (zeroPrimary) std::memset(disk.data() + sectorBytes, 0, 92);
    return disk;
}

// The MBR disk with the table's own faults added: a primary that starts in
// the MBR's sector, one that overlaps the NTFS volume, a second extended
// partition, and a chain of EBRs whose last links back to the first.
Bytes HostileMbrDisk()
{
    Bytes disk = MbrDisk();
    constexpr uint64_t kSector = 512;
    const uint64_t extendedLba = LoadEntry(disk, 0, 2, 8);
    const uint64_t logicalSectors = LoadEntry(disk, extendedLba * kSector, 0, 12);
    PutMbrEntry(disk, 0, 1, 0x07, 0, 4);
    PutMbrEntry(disk, 0, 3, 0x05, 10, 100);
    // The second EBR links back to the first.
    PutMbrEntry(disk, (extendedLba + 1 + logicalSectors) * kSector, 1, 0x05, 0, 1 + logicalSectors);
    return disk;
}

// The GPT disk with an entry of an unknown type that ends before it starts.
Bytes HostileGptDisk()
{
    Bytes disk = GptDisk(512, false);
    const uint8_t basicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    const uint64_t lastLba = disk.size() / 512 - 1;
    // The primary only; the backup keeps the sound array.
    Bytes entries(disk.begin() + 2 * 512, disk.begin() + 3 * 512);
    std::memcpy(entries.data() + 3 * 128, basicData, 16);
    entries[3 * 128 + 15] ^= 0x5A;  // a type no table of names knows
    Put(entries, 3 * 128 + 0x20, 100, 8);
    Put(entries, 3 * 128 + 0x28, 50, 8);
    PutGptHeader(disk, 512, 1, lastLba, 2, lastLba, entries, 4);
    return disk;
}

// Disks whose partition table is lost, for the search for their volumes:
// volumes a track (63 sectors) and three tracks in, and one at 1 MiB whose
// first sector is zeroed, found by its backup near the disk's end.
// A small volume cut to the sectors its boot sector counts and the backup's,
// which is in place; with its first sector zeroed when backupOnly.
Bytes SmallVolume(uint32_t clusterBytes, bool backupOnly)
{
    Bytes volume = MakeImage({"", clusterBytes, true, false, false, false, true, false});
    volume.resize(kIndexBlock);
    std::memcpy(volume.data() + kIndexBlock - 512, volume.data(), 512);
    if (backupOnly) std::memset(volume.data(), 0, 512);
    return volume;
}

Bytes LostTableDisk()
{
    constexpr uint64_t kTrack = 63 * 512;
    const Bytes a = SmallVolume(4096, false);
    const Bytes b = SmallVolume(512, false);
    const Bytes c = SmallVolume(4096, true);
    Bytes disk(kTrack);
    PutBytes(disk, kTrack, a);
    PutBytes(disk, 3 * kTrack, b);
    PutBytes(disk, uint64_t{1} << 20, c);
    return disk;
}

// A protective MBR whose GPT headers are gone: a volume whose first sector
// is zeroed, found by the backup just before the next candidate, three
// tracks in, where the next volume lies.
Bytes LostGptDisk()
{
    constexpr uint64_t kTrack = 63 * 512;
    const Bytes zeroedFirst = SmallVolume(4096, true);
    const Bytes next = SmallVolume(4096, false);
    Bytes disk(512);
    PutMbrEntry(disk, 0, 0, 0xEE, 1, (3 * kTrack + next.size()) / 512 - 1);
    PutBytes(disk, 3 * kTrack - zeroedFirst.size(), zeroedFirst);
    PutBytes(disk, 3 * kTrack, next);
    return disk;
}

// What the other formats that rawtree tells by signature and does not list
// put where it looks (disk/signatures.cpp): each alone as the volume, and
// with the containers' signatures as the partitions of MBR disks, four a
// disk, where a container is named and not opened.
struct Signature {
    const char* name;
    uint64_t offset;
    const char* bytes;
    size_t size;
};
constexpr Signature kSignatures[] = {
    {"exfat", 3, "EXFAT   ", 8},   {"refs", 3, "ReFS\0\0\0\0", 8}, {"bitlocker", 3, "-FVE-FS-", 8},
    {"luks", 0, "LUKS\xBA\xBE", 6}, {"xfs", 0, "XFSB", 4},       {"btrfs", 0x10040, "_BHRfS_M", 8},
};
constexpr Signature kContainerSignatures[] = {
    {"ewf", 0, "EVF\x09\x0D\x0A\xFF\x00", 8}, {"aff", 0, "AFF10\r\n\0", 8},
    {"qcow", 0, "QFI\xFB\0\0\0\x03", 8},      {"vhd", 0, "conectix", 8},
    {"vhdx", 0, "vhdxfile", 8},                  {"vmdk", 0, "KDMV", 4},
    {"vmdk-descriptor", 0, "# Disk DescriptorFile\n", 22}, {"vdi", 0x40, "\x7F\x10\xDA\xBE", 4},
};
constexpr uint64_t kSignatureSectors = 0x10048 / 512 + 1;

Bytes SignatureVolume(const Signature& signature)
{
    Bytes volume(kSignatureSectors * 512);
    PutBytes(volume, signature.offset, Bytes(signature.bytes, signature.bytes + signature.size));
    return volume;
}

Bytes SignatureDisk(const std::vector<Signature>& signatures)
{
    Bytes disk = Bytes(512);
    unsigned slot = 0;
    for (const Signature& signature : signatures) {
        const uint64_t first = disk.size() / 512;
        disk.resize(disk.size() + kSignatureSectors * 512);
        PutMbrEntry(disk, 0, slot++, 0x07, first, kSignatureSectors);
        PutBytes(disk, first * 512, SignatureVolume(signature));
    }
    return disk;
}

bool WriteSeed(const std::string& directory, const char* name, const Bytes& image)
{
    const std::string path = directory + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const Options seeds[] = {
        {"c4096-usa-mftlist.img", 4096, true, true, false, false, false, false},
        {"c512-nousa-nonresident.img", 512, false, false, true, false, false, false},
        {"c512-usa-sparse.img", 512, true, true, true, true, false, false},
        {"c4096-nousa-sparse.img", 4096, false, false, false, true, false, false},
        {"c4096-usa-rootonly.img", 4096, true, false, false, false, true, false},
        {"c4096-usa-mftlist-backup.img", 4096, true, true, false, false, false, true},
        {"c4096-usa-lost0.img", 4096, true, false, false, false, false, false, true},
        {"c512-usa-lost0.img", 512, true, false, true, false, false, false, true},
    };
    for (const Options& o : seeds)
        if (!WriteSeed(argv[1], o.fileName, MakeImage(o))) return 1;
    if (!WriteSeed(argv[1], "disk-mbr-ebr.img", MbrDisk()) || !WriteSeed(argv[1], "disk-gpt.img", GptDisk(512, false)) ||
        !WriteSeed(argv[1], "disk-gpt-backup.img", GptDisk(512, true)) ||
        !WriteSeed(argv[1], "disk-gpt-4k.img", GptDisk(4096, false)) ||
        !WriteSeed(argv[1], "disk-mbr-hostile.img", HostileMbrDisk()) ||
        !WriteSeed(argv[1], "disk-gpt-hostile.img", HostileGptDisk()) ||
        !WriteSeed(argv[1], "disk-lost-table.img", LostTableDisk()) ||
        !WriteSeed(argv[1], "disk-lost-gpt-headers.img", LostGptDisk()) ||
        !WriteSeed(argv[1], "disk-mbr-signatures.img",
                   SignatureDisk({kSignatures[0], kSignatures[2], kSignatures[3], kSignatures[5]})))
        return 1;
    for (size_t first = 0; first < std::size(kContainerSignatures); first += 4) {
        const std::vector<Signature> four(kContainerSignatures + first, kContainerSignatures + first + 4);
        if (!WriteSeed(argv[1], ("disk-mbr-containers-" + std::to_string(first / 4 + 1) + ".img").c_str(),
                       SignatureDisk(four)))
            return 1;
    }
    for (const Signature& signature : kSignatures)
        if (!WriteSeed(argv[1], ("signature-" + std::string(signature.name) + ".img").c_str(), SignatureVolume(signature)))
            return 1;
    return 0;
}
