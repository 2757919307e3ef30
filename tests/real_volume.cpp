/*
 * Builds NTFS images, runs the program under test on them and works out separately what its
 * listing should hold. The program reaches an image through a symbolic link named like a Windows
 * volume in a temporary directory. LoadVolume decodes the boot sector and record 0 into the $MFT's
 * runs, and the record and index helpers then find their bytes through those runs. Records are
 * edited with their sector tails restored, and protected again when put into an image. On the
 * checking side, printed names are counted and compared with counts made from fls output,
 * corrected by the builder's manifest.
 */
#include "real_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// Between single quotes the shell takes backslashes and spaces literally, so paths pass through
// unchanged. The text itself must hold no single quote.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

Bytes ReadWholeFile(const std::string& path)
{
    // Opened at its end, so that tellg gives the size. A file that cannot be opened gives -1,
    // which becomes 0, and the result is empty.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    Bytes bytes(static_cast<size_t>(std::max<std::streamoff>(0, file.tellg())));
    file.seekg(0).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The line number counts from 1. Where one text is a prefix of the other, the shorter side shows
// as (end); for equal texts both sides do.
std::string FirstDifference(const std::string& a, const std::string& b)
{
    const std::vector<std::string> left = Lines(a), right = Lines(b);
    size_t line = 0;
    while (line < left.size() && line < right.size() && left[line] == right[line]) ++line;
    auto at = [line](const std::vector<std::string>& lines) { return line < lines.size() ? lines[line] : "(end)"; };
    return "line " + std::to_string(line + 1) + ": \"" + at(left) + "\" against \"" + at(right) + "\"";
}

CommandResult ListThrough(const std::string& image)
{
    TempDir dir;
    // The link's name is a plain file name here, found because the program runs with this
    // directory as its working directory. The target is made absolute, since a relative one would
    // be resolved from the link's own directory.
    std::filesystem::create_symlink(std::filesystem::absolute(image), dir.path + "/\\\\.\\H:");
    return RunCommand("cd " + Quote(dir.path) + " && " + Quote(RAWTREE_BINARY));
}

// The parentheses make 2>&1 cover each part of a compound command. A failed ASSERT returns from
// this function alone: the caller goes on unless it checks for the failure itself.
void Shell(const std::string& command)
{
    const CommandResult run = RunCommand("(" + command + ") 2>&1");
    ASSERT_EQ(run.exitCode, 0) << command << "\n" << run.output;
}

Listing ListWithErrors(const std::string& image)
{
    TempDir dir;
    std::filesystem::create_symlink(std::filesystem::absolute(image), dir.path + "/\\\\.\\H:");
    // stderr goes to a file in the temporary directory, apart from the listing, and has to be read
    // while dir still exists. A hanging run is ended after 120 seconds, when timeout exits with
    // 124.
    const CommandResult run =
        RunCommand("cd " + Quote(dir.path) + " && timeout 120 " + Quote(RAWTREE_BINARY) + " 2>stderr");
    const Bytes err = ReadWholeFile(dir.path + "/stderr");
    return {run.output, std::string(err.begin(), err.end()), run.exitCode};
}

// The steps are joined by &&, so the first that fails ends the build and gives the exit code.
// truncate sets the image's size, mkntfs formats it (-F, because it is no block device), and the
// populate tool then fills it according to the profile.
CommandResult BuildVolume(const std::string& image, const VolumeRecipe& recipe, const std::string& manifestPath)
{
    const std::string format = std::string(MKNTFS " -F -q ") + (recipe.quick ? "-Q " : "") + "-T -c " +
                               std::to_string(recipe.clusterBytes) + " -s " + std::to_string(recipe.sectorBytes);
    const std::string manifest = manifestPath.empty() ? "" : " --manifest " + Quote(manifestPath);
    return RunCommand("truncate -s " + std::to_string(recipe.sizeMiB) + "M " + Quote(image) + " && " + format + " " +
                      Quote(image) + " 2>&1 && " + Quote(NTFS_POPULATE) + manifest + " " + Quote(image) + " " +
                      recipe.profile + " 2>&1");
}

// Numbers the clusters from 0, so the attribute must be the one that maps the start of its stream.
// It must also be non-resident, as the run list's offset is read without a check.
std::vector<Run> DecodeRuns(ByteSpan attribute)
{
    std::vector<Run> runs;
    uint64_t offset = LoadU16(attribute, AttributeHeader::RunListOffset), vcn = 0;
    int64_t lcn = 0;
    for (uint8_t header; (header = LoadU8(attribute, offset)) != RunListElement::EndOfRunList;) {
        // One header byte gives the sizes of the two fields after it: 0x21 means a 1-byte count,
        // then a 2-byte delta, 4 bytes in all with the header.
        const unsigned lengthSize = header & RunListElement::LengthSizeMask;
        const unsigned deltaSize = header >> RunListElement::OffsetSizeShift;
        // No field is wider than 8 bytes and no run is empty; a header that says otherwise ends
        // the decoding, with the runs so far returned.
        if (lengthSize == 0 || lengthSize > 8 || deltaSize > 8) break;
        const uint64_t count = LoadLittleEndian(attribute, offset + 1, lengthSize);
        // A run without a delta is a hole. It leaves lcn as it is, so the next delta counts from
        // the last run that has clusters.
        if (deltaSize == 0) {
            runs.push_back({vcn, kHole, count});
        } else {
            uint64_t delta = LoadLittleEndian(attribute, offset + 1 + lengthSize, deltaSize);
            // The delta is signed and must be widened by its top bit: the single byte 0xF0 becomes
            // -16, so a run after cluster 100 starts at 84. A full 8-byte delta needs no widening,
            // and shifting by 64 would be undefined.
            if (deltaSize < 8 && (delta >> (8 * deltaSize - 1)) != 0) delta |= ~uint64_t{0} << (8 * deltaSize);
            lcn += static_cast<int64_t>(delta);
            runs.push_back({vcn, static_cast<uint64_t>(lcn), count});
        }
        vcn += count;
        offset += 1 + lengthSize + deltaSize;
    }
    return runs;
}

// Puts back the last two bytes of each sector from the update sequence array. Word 0 of the array
// is the sequence number, so sector i, counted from 1, has its saved bytes in word i. The tails
// are overwritten without being compared with the sequence number.
void FixUp(Bytes& structure)
{
    const ByteSpan bytes = Span(structure);
    const uint16_t arrayOffset = LoadU16(bytes, MultiSectorHeader::UpdateSequenceOffset);
    const uint16_t count = LoadU16(bytes, MultiSectorHeader::UpdateSequenceCount);
    for (uint64_t i = 1; i < count && i * kSectorBytes <= structure.size(); ++i) {
        const uint16_t saved = LoadU16(bytes, arrayOffset + 2 * i);
        PutU16(structure, i * kSectorBytes - 2, saved);
    }
}

// The inverse of FixUp, with the same sequence number used again. It expects restored tails: run
// twice in a row, it would save the sequence number itself as data.
void ProtectAgain(Bytes& structure)
{
    const ByteSpan bytes = Span(structure);
    const uint16_t arrayOffset = LoadU16(bytes, MultiSectorHeader::UpdateSequenceOffset);
    const uint16_t count = LoadU16(bytes, MultiSectorHeader::UpdateSequenceCount);
    const uint16_t sequenceNumber = LoadU16(bytes, arrayOffset);
    for (uint64_t i = 1; i < count && i * kSectorBytes <= structure.size(); ++i) {
        // The tail must be saved before the next line overwrites it.
        PutU16(structure, arrayOffset + 2 * i, LoadU16(bytes, i * kSectorBytes - 2));
        PutU16(structure, i * kSectorBytes - 2, sequenceNumber);
    }
}

// The spans point into the record, which must outlive them.
std::vector<ByteSpan> Attributes(ByteSpan record)
{
    std::vector<ByteSpan> attributes;
    uint64_t offset = LoadU16(record, FileRecordHeader::FirstAttributeOffset);
    while (Fits(record, offset, 8) && LoadU32(record, offset) != END_OF_ATTRIBUTES) {
        const uint32_t length = LoadU32(record, offset + AttributeHeader::Length);
        // A zero length would keep the loop in place for ever, and one past the record's end would
        // make a span outside it.
        if (length == 0 || !Fits(record, offset, length)) break;
        attributes.push_back(SubSpan(record, offset, length));
        offset += length;
    }
    return attributes;
}

bool NamedI30(ByteSpan attribute)
{
    // The length counts characters, not bytes: $I30 has 4.
    if (LoadU8(attribute, AttributeHeader::NameLength) != 4) return false;
    const ByteSpan name = SubSpan(attribute, LoadU16(attribute, AttributeHeader::NameOffset), sizeof I30_NAME);
    return std::equal(name.data, name.data + name.size, I30_NAME);
}

// Holds for resident attributes alone; a non-resident one keeps other fields at these offsets.
ByteSpan ResidentValueOf(ByteSpan attribute)
{
    return SubSpan(attribute, LoadU16(attribute, AttributeHeader::ValueOffset),
                   LoadU32(attribute, AttributeHeader::ValueLength));
}

std::vector<ByteRange> Volume::OnVolume(const std::vector<Run>& runs, ByteRange inStream) const
{
    std::vector<ByteRange> pieces;
    for (const Run& run : runs) {
        const uint64_t start = run.vcn * clusterBytes, end = (run.vcn + run.count) * clusterBytes;
        const uint64_t from = std::max(start, inStream.offset), to = std::min(end, inStream.end());
        // With 4096-byte clusters and runs of 2 clusters at 100 and 4 at 50, the stream range of
        // 8192 bytes from 4096 gives two pieces: 4096 bytes at 413696 and 4096 at 204800. Holes
        // give no piece, so the pieces can add up to less than the range.
        if (from < to && run.lcn != kHole) pieces.push_back({run.lcn * clusterBytes + (from - start), to - from});
    }
    return pieces;
}

// The result has the length asked for, even where the runs map less of the stream.
Bytes Volume::StreamBytes(const std::vector<Run>& runs, ByteRange inStream) const
{
    Bytes bytes(inStream.length);
    uint64_t done = 0;
    for (const ByteRange& piece : OnVolume(runs, inStream)) {
        std::copy_n(image.begin() + static_cast<ptrdiff_t>(piece.offset), piece.length,
                    bytes.begin() + static_cast<ptrdiff_t>(done));
        done += piece.length;
    }
    return bytes;
}

// Returns a copy with its sector tails restored, ready for editing; PutRecord takes it back in
// that form.
Bytes Volume::Record(uint64_t number) const
{
    Bytes record = StreamBytes(mftRuns, {number * kRecordBytes, kRecordBytes});
    FixUp(record);
    return record;
}

// Takes the record by value, so the caller's copy stays restored and can be edited further. The
// bytes go to into, which must be laid out like this volume's image; the volume's own image does
// not change.
void Volume::PutRecord(Bytes& into, uint64_t number, Bytes record) const
{
    ProtectAgain(record);
    uint64_t done = 0;
    // Where clusters are smaller than a record, one record can lie in two runs.
    for (const ByteRange& piece : OnVolume(mftRuns, {number * kRecordBytes, kRecordBytes})) {
        std::copy_n(record.begin() + static_cast<ptrdiff_t>(done), piece.length,
                    into.begin() + static_cast<ptrdiff_t>(piece.offset));
        done += piece.length;
    }
}

Volume LoadVolume(const std::string& path)
{
    Volume volume;
    volume.image = ReadWholeFile(path);
    const ByteSpan boot = Span(volume.image);
    const uint64_t sectorsPerCluster = LoadU8(boot, BootSector::SectorsPerCluster);
    volume.clusterBytes = LoadU16(boot, BootSector::BytesPerSector) * sectorsPerCluster;
    // The runs are not known yet, so record 0 is found from the boot sector rather than through
    // Record, which needs mftRuns.
    const uint64_t mftOffset = LoadU64(boot, BootSector::MftCluster) * volume.clusterBytes;
    // Record 0 lies at the start of the first run; its $DATA maps the rest.
    Bytes record0(volume.image.begin() + static_cast<ptrdiff_t>(mftOffset),
                  volume.image.begin() + static_cast<ptrdiff_t>(mftOffset + kRecordBytes));
    FixUp(record0);
    for (ByteSpan attribute : Attributes(Span(record0))) {
        // The unnamed $DATA is the $MFT's own content; a named one would be another stream.
        if (LoadU32(attribute, AttributeHeader::Type) == DATA && LoadU8(attribute, AttributeHeader::NameLength) == 0) {
            volume.mftRuns = DecodeRuns(attribute);
            volume.mftBytes = LoadU64(attribute, AttributeHeader::DataSize);
        }
    }
    return volume;
}

// Gives nothing for a record whose index this simple reading cannot cover: one with an attribute
// list, a resident $INDEX_ALLOCATION, a further one after $I30's, a non-resident $I30 bitmap, or
// no $I30 allocation.
std::optional<IndexAllocation> IndexAllocationOf(const Volume& volume, uint64_t record)
{
    const Bytes bytes = volume.Record(record);
    IndexAllocation index;
    std::optional<uint64_t> blocks;
    Bytes bitmap;
    for (ByteSpan attribute : Attributes(Span(bytes))) {
        const uint32_t type = LoadU32(attribute, AttributeHeader::Type);
        const bool resident = LoadU8(attribute, AttributeHeader::NonResident) == 0;
        if (type == ATTRIBUTE_LIST || (type == INDEX_ALLOCATION && (resident || blocks))) return std::nullopt;
        if (type == INDEX_ALLOCATION && NamedI30(attribute)) {
            index.runs = DecodeRuns(attribute);
            blocks = LoadU64(attribute, AttributeHeader::DataSize) / INDEX_BLOCK_SIZE;
        }
        if (type == BITMAP && NamedI30(attribute)) {
            if (!resident) return std::nullopt;
            const ByteSpan value = ResidentValueOf(attribute);
            bitmap.assign(value.data, value.data + value.size);
        }
    }
    if (!blocks) return std::nullopt;
    // Bit n of the bitmap stands for block n, lowest bit first: block 10 is bit 2 of byte 1.
    // Blocks past the bitmap's end count as unused.
    for (uint64_t block = 0; block < *blocks && block / 8 < bitmap.size(); ++block)
        if ((bitmap[block / 8] >> (block % 8)) & 1) index.blocksInUse.push_back(block);
    return index;
}

// The first entry's offset counts from the index header, not from the node, so the caller says
// where that header lies. The offsets returned count from the node's start, and the name spans
// point into it.
std::vector<NodeEntry> NodeEntries(ByteSpan node, uint64_t headerOffset)
{
    std::vector<NodeEntry> entries;
    uint64_t offset = headerOffset + LoadU32(node, headerOffset + IndexHeader::FirstEntryOffset);
    while (Fits(node, offset, IndexEntry::HeadSize)) {
        const uint16_t length = LoadU16(node, offset + IndexEntry::EntryLength);
        // Flag 2 marks the node's last entry, which carries no file name and is left out. A zero
        // length would never advance.
        if ((LoadU16(node, offset + IndexEntry::EntryFlags) & 2) != 0 || length == 0) break;
        const ByteSpan entry = SubSpan(node, offset, length);
        entries.push_back({offset, length, LoadU64(entry, IndexEntry::Reference) & FileReference::RecordNumberMask,
                           TailSpan(entry, IndexEntry::FileName)});
        offset += length;
    }
    return entries;
}

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Manifest::Manifest(const std::string& path)
{
    const Bytes text = ReadWholeFile(path);
    for (const std::string& line : Lines(std::string(text.begin(), text.end()))) {
        const size_t first = line.find('\t'), second = line.find('\t', first + 1);
        // Also skips a line with no tab: first + 1 then wraps to 0, and the second search finds
        // nothing either.
        if (second == std::string::npos) continue;
        names.push_back({line[0] == 'd', std::stoull(line.substr(first + 1, second - first - 1)),
                         line.substr(second + 1)});
    }
    // A second loop, because byPath keeps pointers into names: growing the vector could move its
    // elements. For the same reason names must not grow later.
    for (const Name& name : names) {
        byPath[name.path] = &name;
        ++baseNames[BaseName(name.path)];
        (name.directory ? withDirectories : withFiles).insert(Parent(name.path));
    }
}

RecordPaths Manifest::PathsOfRecords() const
{
    RecordPaths paths;
    // Keyed by the number as text, as in FlsPaths, so the two can be compared. Hard links gather
    // under one record.
    for (const Name& name : names) paths[std::to_string(name.record)].insert(name.path);
    return paths;
}

NameCounts PrintedNames(const std::vector<std::string>& listing)
{
    const std::string prefix = "\tFile Name: ";
    NameCounts names;
    for (const std::string& line : listing) {
        if (line.rfind(prefix, 0) == 0) ++names[line.substr(prefix.size())];
    }
    return names;
}

// Cuts in bytes, but never inside a UTF-8 character: while the first byte dropped is a
// continuation byte (10xxxxxx), the cut moves back. If a two-byte character straddles the limit,
// both its bytes go.
std::string CutToConvertLimit(const std::string& name)
{
    size_t length = std::min<size_t>(name.size(), NAME_CONVERT_LIMIT);
    if (length < name.size())
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    return name.substr(0, length);
}

namespace {

// fls misreads some long names in the later index blocks of 64 KiB clusters.
// The builder's manifest says what each record's paths really are; returns
// how many records fls got wrong.
int RepairFromManifest(std::set<std::pair<std::string, std::string>>& paths, const RecordPaths& manifest)
{
    RecordPaths flsPathsOf;
    for (const auto& [record, path] : paths) flsPathsOf[record].insert(path);
    int repairs = 0;
    for (const auto& [record, made] : manifest) {
        auto found = flsPathsOf.find(record);
        // A record that fls did not list is neither added nor counted.
        if (found == flsPathsOf.end() || found->second == made) continue;
        ++repairs;
        for (const std::string& path : found->second) paths.erase({record, path});
        for (const std::string& path : made) paths.insert({record, path});
    }
    return repairs;
}

}  // namespace

std::set<std::pair<std::string, std::string>> FlsPaths(const std::string& flsOutput)
{
    std::set<std::pair<std::string, std::string>> paths;  // (record, path)
    for (const std::string& line : Lines(flsOutput)) {
        size_t space = line.find(' '), tab = line.find('\t');
        if (space == std::string::npos || tab == std::string::npos || tab < space) continue;
        std::string path = line.substr(tab + 1);
        if (path.rfind("$OrphanFiles", 0) == 0) continue;
        size_t slash = path.rfind('/');
        // The search starts at the last slash, so a colon in a directory's name cuts nothing. For
        // "docs/a.txt:note" the path becomes "docs/a.txt", and a file's several streams fall
        // together in the set.
        size_t colon = path.find(':', slash == std::string::npos ? 0 : slash);
        if (colon != std::string::npos) path.resize(colon);
        std::string address = line.substr(space + 1, tab - space - 1);
        // A bare record number names no index entry: $OrphanFiles, or an
        // extension record of the $MFT that fls takes for a file of its own.
        if (address.find('-') == std::string::npos) continue;
        // Keeps the record number alone: "64-128-2:" gives "64".
        paths.insert({address.substr(0, address.find_first_of("-:")), path});
    }
    return paths;
}

// Each path is one index entry, and one walk of its record, which prints
// every name of that record. A file with several hard links thus prints each
// of its names once per link. The root is named by its own "." entry and
// walked once.
NameCounts ExpectedNames(std::set<std::pair<std::string, std::string>> paths, const RecordPaths& manifest,
                         int& repairs)
{
    // Works on this function's own copy of the paths, and must come before the counting, which
    // relies on the corrected names.
    repairs = RepairFromManifest(paths, manifest);
    std::map<std::string, NameCounts> namesOfRecord;
    for (const auto& [record, path] : paths) ++namesOfRecord[record][CutToConvertLimit(BaseName(path))];
    NameCounts names{{".", 2}};
    // For a record with the links a and b, each path adds its own name once and both names of the
    // record once, so a and b are each expected 3 times.
    for (const auto& [record, path] : paths) {
        ++names[CutToConvertLimit(BaseName(path))];
        for (const auto& [name, count] : namesOfRecord[record]) names[name] += count;
    }
    return names;
}

// Goes through a alone: a name found just in b shows up when the arguments are swapped. At most 20
// names are written, and an empty text means that no count in a differs.
std::string Difference(const NameCounts& a, const NameCounts& b)
{
    std::string text;
    int shown = 0;
    for (const auto& [name, count] : a) {
        auto other = b.find(name);
        int otherCount = other == b.end() ? 0 : other->second;
        if (count != otherCount && shown++ < 20)
            text += "  " + name + " (" + std::to_string(count) + " vs " + std::to_string(otherCount) + ")\n";
    }
    return text;
}
