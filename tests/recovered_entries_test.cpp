// Damaged copies of a real volume, each of whose directory indexes has lost
// names that the records still hold: an index block zeroed, a block's $I30
// bitmap bit cleared, an entry taken out of an index root, and a file with
// links in two folders taken out of both. The listing must be the undamaged
// one with the lost entries moved, each with its record's walk, in record
// order under "Recovered Entries" after the directory's remaining entries;
// and it must name what fls finds on the damaged copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "real_volume.h"

namespace {

// IndexHeader fields after the first entry's offset.
constexpr size_t kEntriesSize = 0x04;
constexpr size_t kAllocatedSize = 0x08;

// A name as rawtree prints it on POSIX: UTF-8, cut to whole characters.
std::string PrintedName(ByteSpan fileName)
{
    const size_t units = LoadU8(fileName, FileNameValue::NameLength);
    std::string text;
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = LoadU16(fileName, FileNameValue::Name + 2 * i);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < units) {
            const uint32_t low = LoadU16(fileName, FileNameValue::Name + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // a lone half of a pair
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | code >> 18);
            text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return CutToConvertLimit(text);
}

const std::string kNamePrefix = "\tFile Name: ";

// An entry the walk lists (DOS names are not listed).
struct Entry {
    uint64_t record;
    std::string name;
    bool lost = false;
};

// A directory's $I30 index as the walk lists it, and what the damage takes.
struct DirectoryIndex {
    const Name* directory = nullptr;
    std::vector<Entry> root;
    bool hasAllocation = false;
    std::vector<uint64_t> blocksInUse;
    std::vector<std::vector<Entry>> blocks;  // of the blocks in use, in order
    std::optional<size_t> unreadableBlock;   // the walk of the allocation ends there
};

std::vector<Entry> ListedEntries(ByteSpan node, uint64_t headerOffset)
{
    std::vector<Entry> entries;
    for (const NodeEntry& entry : NodeEntries(node, headerOffset))
        if (entry.nameSpace() != NAMESPACE_DOS)
            entries.push_back({entry.record, PrintedName(entry.fileName)});
    return entries;
}

// The index of a directory that holds only files, none with an attribute
// list; nullopt for any other, or when its allocation is not in one extent.
std::optional<DirectoryIndex> ReadIndex(const Volume& volume, const Manifest& manifest, const Name& directory)
{
    if (!directory.directory || manifest.withDirectories.count(directory.path) != 0 ||
        manifest.withFiles.count(directory.path) == 0)
        return std::nullopt;
    DirectoryIndex index;
    index.directory = &directory;
    const Bytes record = volume.Record(directory.record);
    for (ByteSpan attribute : Attributes(Span(record))) {
        const uint32_t type = LoadU32(attribute, AttributeHeader::Type);
        if (type == ATTRIBUTE_LIST) return std::nullopt;
        if (type == INDEX_ROOT && NamedI30(attribute))
            index.root = ListedEntries(ResidentValueOf(attribute), IndexRootValue::IndexHeader);
        index.hasAllocation |= type == INDEX_ALLOCATION;
    }
    if (index.hasAllocation) {
        const std::optional<IndexAllocation> allocation = IndexAllocationOf(volume, directory.record);
        if (!allocation) return std::nullopt;
        index.blocksInUse = allocation->blocksInUse;
        for (uint64_t block : allocation->blocksInUse) {
            Bytes bytes = volume.StreamBytes(allocation->runs, {block * INDEX_BLOCK_SIZE, INDEX_BLOCK_SIZE});
            FixUp(bytes);
            index.blocks.push_back(ListedEntries(Span(bytes), IndexBlockHeader::IndexHeader));
        }
    }
    return index;
}

// The $FILE_NAME values of a record, in record order.
std::vector<ByteSpan> FileNames(const Bytes& record)
{
    std::vector<ByteSpan> names;
    for (ByteSpan attribute : Attributes(Span(record)))
        if (LoadU32(attribute, AttributeHeader::Type) == FILE_NAME) names.push_back(ResidentValueOf(attribute));
    return names;
}

// An entry's lines: its name, then its record's walk, which for a file is a
// "File Name" line for each $FILE_NAME and the name of each that is listed.
void AppendEntry(const Volume& volume, const Entry& entry, std::vector<std::string>& lines)
{
    lines.push_back(kNamePrefix + entry.name);
    const Bytes record = volume.Record(entry.record);
    for (ByteSpan attribute : Attributes(Span(record))) {
        const uint32_t type = LoadU32(attribute, AttributeHeader::Type);
        ASSERT_TRUE(type != ATTRIBUTE_LIST && type != INDEX_ROOT) << "record " << entry.record << " is no plain file";
        if (type != FILE_NAME) continue;
        lines.push_back("File Name");
        const ByteSpan name = ResidentValueOf(attribute);
        if (LoadU8(name, FileNameValue::Namespace) != NAMESPACE_DOS) lines.push_back(kNamePrefix + PrintedName(name));
    }
}

// Which of its record's $FILE_NAMEs the entry's name is.
size_t NameOrdinal(const Volume& volume, const Entry& entry)
{
    const Bytes record = volume.Record(entry.record);
    const std::vector<ByteSpan> names = FileNames(record);
    for (size_t i = 0; i < names.size(); ++i)
        if (PrintedName(names[i]) == entry.name) return i;
    return names.size();
}

// What the walk of the directory's index prints, from its "Index Root" line
// on; damaged: without the lost entries, which follow the heading instead.
std::vector<std::string> IndexSection(const Volume& volume, const DirectoryIndex& index, bool damaged)
{
    std::vector<std::string> lines{"Index Root"};
    std::vector<Entry> lost;
    auto add = [&](const Entry& entry) {
        if (damaged && entry.lost)
            lost.push_back(entry);
        else
            AppendEntry(volume, entry, lines);
    };
    for (const Entry& entry : index.root) add(entry);
    if (index.hasAllocation) lines.push_back("Index Allocation");
    for (size_t block = 0; block < index.blocks.size(); ++block) {
        if (damaged && index.unreadableBlock == block) lines.push_back("Analyse Run Error!");
        for (const Entry& entry : index.blocks[block]) add(entry);
    }
    if (lost.empty()) return lines;
    lines.push_back("Recovered Entries");
    std::stable_sort(lost.begin(), lost.end(), [&](const Entry& a, const Entry& b) {
        return std::make_pair(a.record, NameOrdinal(volume, a)) < std::make_pair(b.record, NameOrdinal(volume, b));
    });
    for (const Entry& entry : lost) AppendEntry(volume, entry, lines);
    return lines;
}

std::vector<const Entry*> AllEntries(const DirectoryIndex& index)
{
    std::vector<const Entry*> all;
    for (const Entry& entry : index.root) all.push_back(&entry);
    for (const std::vector<Entry>& block : index.blocks)
        for (const Entry& entry : block) all.push_back(&entry);
    return all;
}

// The damaged copy, and what it takes from the indexes.
struct Plan {
    Bytes image;
    std::vector<DirectoryIndex> directories;
    // Paths whose entries fls's reading of the index loses too. It finds them
    // all the same, by its own search of the $MFT for names that name a
    // directory, and lists them with an unknown name type.
    std::set<std::string> flsLosesToo;
};

// The first directory of the manifest whose index fits.
void ChooseDirectory(const Volume& volume, const Manifest& manifest,
                     const std::function<bool(const DirectoryIndex&)>& fits, DirectoryIndex& chosen)
{
    for (const Name& name : manifest.names) {
        std::optional<DirectoryIndex> index = ReadIndex(volume, manifest, name);
        if (index && fits(*index)) {
            chosen = *index;
            return;
        }
    }
    FAIL() << "no directory fits";
}

// Zeroes an index block in use, neither the first nor the last: the walk
// of the allocation ends there, so its entries and the later blocks' are lost.
void ZeroIndexBlock(const Volume& volume, const Manifest& manifest, Plan& plan)
{
    DirectoryIndex index;
    ASSERT_NO_FATAL_FAILURE(ChooseDirectory(
        volume, manifest, [](const DirectoryIndex& candidate) { return candidate.blocksInUse.size() >= 3; }, index));
    const size_t zeroed = index.blocksInUse.size() / 2;
    const std::vector<Run> runs = IndexAllocationOf(volume, index.directory->record)->runs;
    const std::vector<ByteRange> pieces =
        volume.OnVolume(runs, {index.blocksInUse[zeroed] * INDEX_BLOCK_SIZE, INDEX_BLOCK_SIZE});
    ASSERT_EQ(pieces.size(), 1u);
    std::fill_n(plan.image.begin() + static_cast<ptrdiff_t>(pieces[0].offset), INDEX_BLOCK_SIZE, uint8_t{0});
    index.unreadableBlock = zeroed;
    for (size_t block = zeroed; block < index.blocks.size(); ++block)
        for (Entry& entry : index.blocks[block]) entry.lost = true;
    // fls passes over the zeroed block alone; the later blocks it reads.
    for (const Entry& entry : index.blocks[zeroed]) plan.flsLosesToo.insert(index.directory->path + "/" + entry.name);
    plan.directories.push_back(index);
}

// Clears the $I30 bitmap bit of a directory's only block in use. fls reads
// the block all the same, so it loses no name.
void ClearBitmapBit(const Volume& volume, const Manifest& manifest, Plan& plan)
{
    DirectoryIndex index;
    ASSERT_NO_FATAL_FAILURE(ChooseDirectory(
        volume, manifest,
        [](const DirectoryIndex& candidate) {
            return candidate.blocksInUse.size() == 1 && candidate.blocks[0].size() >= 2;
        },
        index));
    Bytes record = volume.Record(index.directory->record);
    const uint64_t block = index.blocksInUse[0];
    for (ByteSpan attribute : Attributes(Span(record))) {
        if (LoadU32(attribute, AttributeHeader::Type) != BITMAP || !NamedI30(attribute)) continue;
        const size_t byte = static_cast<size_t>(ResidentValueOf(attribute).data - record.data()) + block / 8;
        // PutRecord keeps the update sequence right wherever the byte lies.
        record[byte] = static_cast<uint8_t>(record[byte] & ~(1u << (block % 8)));
    }
    volume.PutRecord(plan.image, index.directory->record, record);
    for (Entry& entry : index.blocks[0]) entry.lost = true;
    plan.directories.push_back(index);
}

// Takes the entry out of the directory's index root in the damaged copy:
// the entries after it, the last one included, move down over it,
// and the index header and the attribute's value shrink by its length.
// Each directory loses one entry at most.
void RemoveRootEntry(const Volume& volume, Plan& plan, DirectoryIndex& index, Entry& entry)
{
    Bytes record = volume.Record(index.directory->record);
    for (ByteSpan attribute : Attributes(Span(record))) {
        if (LoadU32(attribute, AttributeHeader::Type) != INDEX_ROOT || !NamedI30(attribute)) continue;
        const size_t at = static_cast<size_t>(attribute.data - record.data());
        const size_t value = at + LoadU16(attribute, AttributeHeader::ValueOffset);
        const uint32_t valueLength = LoadU32(attribute, AttributeHeader::ValueLength);
        const size_t header = value + IndexRootValue::IndexHeader;
        std::optional<NodeEntry> found;
        for (const NodeEntry& node : NodeEntries(ResidentValueOf(attribute), IndexRootValue::IndexHeader))
            if (node.record == entry.record && PrintedName(node.fileName) == entry.name) found = node;
        ASSERT_TRUE(found.has_value()) << entry.name;
        const size_t from = value + found->offset, length = found->length;
        std::copy(record.begin() + static_cast<ptrdiff_t>(from + length),
                  record.begin() + static_cast<ptrdiff_t>(value + valueLength),
                  record.begin() + static_cast<ptrdiff_t>(from));
        std::fill_n(record.begin() + static_cast<ptrdiff_t>(value + valueLength - length), length, uint8_t{0});
        for (size_t field : {kEntriesSize, kAllocatedSize})
            PutU32(record, header + field, static_cast<uint32_t>(LoadU32(Span(record), header + field) - length));
        PutU32(record, at + AttributeHeader::ValueLength, static_cast<uint32_t>(valueLength - length));
        volume.PutRecord(plan.image, index.directory->record, record);
        entry.lost = true;
        plan.flsLosesToo.insert(index.directory->path + "/" + entry.name);
        return;
    }
    FAIL() << "no $I30 index root in " << index.directory->path;
}

bool RootOnly(const DirectoryIndex& index) { return !index.hasAllocation && index.root.size() >= 2; }

void RemoveOneRootEntry(const Volume& volume, const Manifest& manifest, Plan& plan)
{
    DirectoryIndex index;
    ASSERT_NO_FATAL_FAILURE(ChooseDirectory(volume, manifest, RootOnly, index));
    ASSERT_NO_FATAL_FAILURE(RemoveRootEntry(volume, plan, index, index.root[1]));
    plan.directories.push_back(index);
}

// A file with one link in each of two folders loses both entries; each
// folder recovers it under the name it has there.
void RemoveBothLinks(const Volume& volume, const Manifest& manifest, Plan& plan)
{
    for (const auto& [file, paths] : manifest.PathsOfRecords()) {
        const std::string record = file;  // for the lambda below
        if (paths.size() != 2 || Parent(*paths.begin()) == Parent(*paths.rbegin())) continue;
        std::vector<DirectoryIndex> indexes;
        for (const std::string& path : paths) {
            std::optional<DirectoryIndex> index = ReadIndex(volume, manifest, *manifest.byPath.at(Parent(path)));
            if (index && RootOnly(*index)) indexes.push_back(*index);
        }
        if (indexes.size() != 2) continue;
        for (DirectoryIndex& index : indexes) {
            auto entry = std::find_if(index.root.begin(), index.root.end(),
                                      [&](const Entry& e) { return std::to_string(e.record) == record; });
            ASSERT_TRUE(entry != index.root.end()) << index.directory->path;
            ASSERT_NO_FATAL_FAILURE(RemoveRootEntry(volume, plan, index, *entry));
            plan.directories.push_back(index);
        }
        return;
    }
    FAIL() << "no file with links in two folders whose indexes are index roots alone";
}

struct DamageCase {
    const char* name;
    void (*plan)(const Volume&, const Manifest&, Plan&);
};

void PrintTo(const DamageCase& damage, std::ostream* out) { *out << damage.name; }

class DamagedIndex : public testing::TestWithParam<DamageCase> {};

// The listing expected of the damaged copy: the undamaged one with each
// damaged directory's index section replaced.
void ExpectedListing(const Volume& volume, const Plan& plan, std::vector<std::string>& lines)
{
    for (const DirectoryIndex& index : plan.directories) {
        const std::vector<std::string> whole = IndexSection(volume, index, false);
        auto at = std::search(lines.begin(), lines.end(), whole.begin(), whole.end());
        ASSERT_TRUE(at != lines.end()) << "the listing lacks the index of " << index.directory->path;
        ASSERT_TRUE(std::search(at + 1, lines.end(), whole.begin(), whole.end()) == lines.end());
        const std::vector<std::string> damaged = IndexSection(volume, index, true);
        at = lines.erase(at, at + static_cast<ptrdiff_t>(whole.size()));
        lines.insert(at, damaged.begin(), damaged.end());
    }
}

// Every name the builder made in the directory is one of its index's entries.
void ExpectIndexHoldsEveryName(const Manifest& manifest, const DirectoryIndex& index)
{
    std::multiset<std::string> made, indexed;
    for (const Name& name : manifest.names)
        if (Parent(name.path) == index.directory->path) made.insert(CutToConvertLimit(BaseName(name.path)));
    for (const Entry* entry : AllEntries(index)) indexed.insert(entry->name);
    EXPECT_EQ(made, indexed) << index.directory->path;
}

TEST_P(DamagedIndex, ListsLostNamesUnderRecoveredEntries)
{
    TempDir dir;
    const std::string image = dir.path + "/volume.img", manifestPath = dir.path + "/manifest";
    const CommandResult made = BuildVolume(image, {256, 4096, 512, "mixed", true}, manifestPath);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Volume volume = LoadVolume(image);
    const Manifest manifest(manifestPath);

    Plan plan{volume.image, {}, {}};
    ASSERT_NO_FATAL_FAILURE(GetParam().plan(volume, manifest, plan));
    long lost = 0;
    for (const DirectoryIndex& index : plan.directories) {
        ExpectIndexHoldsEveryName(manifest, index);
        for (const Entry* entry : AllEntries(index)) lost += entry->lost;
        std::printf("damaged: %s\n", index.directory->path.c_str());
    }
    ASSERT_GT(lost, 0);
    const std::string damagedImage = dir.path + "/damaged.img";
    WriteFile(damagedImage, plan.image);

    const CommandResult undamaged = ListThrough(image);
    ASSERT_EQ(undamaged.exitCode, 0);
    std::vector<std::string> expected = Lines(undamaged.output);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), "Recovered Entries"), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectedListing(volume, plan, expected));
    const CommandResult listed = ListThrough(damagedImage);
    ASSERT_EQ(listed.exitCode, 0);
    std::string expectedText;
    for (const std::string& line : expected) expectedText += line + "\n";
    EXPECT_TRUE(listed.output == expectedText) << FirstDifference(listed.output, expectedText);

    // Each heading is followed by a lost entry of its own directory, under its name there.
    const std::vector<std::string> lines = Lines(listed.output);
    auto heading = lines.begin();
    for (const DirectoryIndex& index : plan.directories) {
        heading = std::find(heading, lines.end(), "Recovered Entries");
        ASSERT_TRUE(heading != lines.end() && heading + 1 != lines.end()) << index.directory->path;
        ++heading;
        bool named = false;
        for (const Entry* entry : AllEntries(index)) named |= entry->lost && *heading == kNamePrefix + entry->name;
        EXPECT_TRUE(named) << *heading << " after the heading of " << index.directory->path;
    }

    // The same names as fls finds on the damaged copy, as often.
    const CommandResult fls = RunCommand(FLS " -r -u -p " + Quote(damagedImage));
    ASSERT_EQ(fls.exitCode, 0);
    for (const std::string& path : plan.flsLosesToo) {
        const std::vector<std::string> flsLines = Lines(fls.output);
        EXPECT_TRUE(std::any_of(flsLines.begin(), flsLines.end(), [&](const std::string& line) {
            return line.rfind("-/", 0) == 0 && line.size() > path.size() &&
                   line.compare(line.size() - path.size() - 1, std::string::npos, "\t" + path) == 0;
        })) << "fls reads the entry of " << path << " from the damaged index";
    }
    int repairs = 0;
    const NameCounts flsNames = ExpectedNames(FlsPaths(fls.output), manifest.PathsOfRecords(), repairs);
    const NameCounts printed = PrintedNames(lines);
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(printed, flsNames) << "listed by rawtree, not by fls:\n"
                                 << Difference(printed, flsNames) << "listed by fls, not by rawtree:\n"
                                 << Difference(flsNames, printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedIndex,
                         testing::Values(DamageCase{"ZeroedIndexBlock", ZeroIndexBlock},
                                         DamageCase{"ClearedBitmapBit", ClearBitmapBit},
                                         DamageCase{"EntryTakenFromIndexRoot", RemoveOneRootEntry},
                                         DamageCase{"HardLinkLostInBothFolders", RemoveBothLinks}),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
