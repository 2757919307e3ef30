// Reading and comparing real volumes: what the volume builder made, the
// image's own bytes, and rawtree's listing against The Sleuth Kit's fls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "synthetic_volume.h"
#include "ntfs/ntfs_layout.h"

inline constexpr uint64_t kSectorBytes = 512;
inline constexpr uint64_t kRecordBytes = 1024;
inline constexpr uint64_t kHole = UINT64_MAX;

std::string Quote(const std::string& text);
std::vector<std::string> Lines(const std::string& text);
Bytes ReadWholeFile(const std::string& path);
inline ByteSpan Span(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Where two listings part, for a failure message.
std::string FirstDifference(const std::string& a, const std::string& b);

// rawtree run on the image, through the device name it opens.
CommandResult ListThrough(const std::string& image);

// The same, with standard error kept apart; bounded in time, so that a run
// that hangs fails its test.
struct Listing {
    std::string out;
    std::string err;
    int exitCode;
};
Listing ListWithErrors(const std::string& image);

// Runs a shell command that a test's set-up needs; a failure fails the test.
void Shell(const std::string& command);

// A sparse image of sizeMiB formatted by mkntfs (quick: without clearing it)
// and filled by the volume builder with profile; its manifest goes to
// manifestPath when one is given. The builder's summary line is the output.
struct VolumeRecipe {
    unsigned sizeMiB;
    unsigned clusterBytes;
    unsigned sectorBytes;
    const char* profile;
    bool quick = false;
};
CommandResult BuildVolume(const std::string& image, const VolumeRecipe& recipe, const std::string& manifestPath = "");

// ---------------------------------------------------------------------------
// The image's bytes.

struct ByteRange {
    uint64_t offset;
    uint64_t length;
    uint64_t end() const { return offset + length; }
};

struct Run {
    uint64_t vcn;
    uint64_t lcn;  // kHole for a hole
    uint64_t count;
};

std::vector<Run> DecodeRuns(ByteSpan attribute);
// Puts each stretch's saved last two bytes back.
void FixUp(Bytes& structure);
// The reverse, with the sequence number the structure's array holds.
void ProtectAgain(Bytes& structure);
std::vector<ByteSpan> Attributes(ByteSpan record);
bool NamedI30(ByteSpan attribute);
ByteSpan ResidentValueOf(ByteSpan attribute);

// The volume as mkntfs and the builder left it: its bytes and where its
// $MFT lies.
struct Volume {
    Bytes image;
    uint64_t clusterBytes = 0;
    std::vector<Run> mftRuns;
    uint64_t mftBytes = 0;

    // The volume's byte ranges holding bytes [offset, offset + length) of a stream.
    std::vector<ByteRange> OnVolume(const std::vector<Run>& runs, ByteRange inStream) const;
    Bytes StreamBytes(const std::vector<Run>& runs, ByteRange inStream) const;
    // Record N, fixed up.
    Bytes Record(uint64_t number) const;
    // Writes record N back into image, protected again.
    void PutRecord(Bytes& into, uint64_t number, Bytes record) const;
};

Volume LoadVolume(const std::string& path);

// A directory's $I30 allocation, when its base record holds all of it in one
// extent with a resident bitmap.
struct IndexAllocation {
    std::vector<Run> runs;
    std::vector<uint64_t> blocksInUse;
};
std::optional<IndexAllocation> IndexAllocationOf(const Volume& volume, uint64_t record);

// The entries of an index node (an index root's value, or a fixed-up index
// block) up to its last entry, which is left out.
struct NodeEntry {
    uint64_t offset;  // in the node
    uint16_t length;
    uint64_t record;
    ByteSpan fileName;  // the key, a $FILE_NAME value
    uint8_t nameSpace() const { return LoadU8(fileName, FileNameValue::Namespace); }
};
std::vector<NodeEntry> NodeEntries(ByteSpan node, uint64_t headerOffset);

// ---------------------------------------------------------------------------
// The builder's manifest.

struct Name {
    bool directory;
    uint64_t record;
    std::string path;
};

std::string Parent(const std::string& path);
std::string BaseName(const std::string& path);

// Record number (as text) -> the paths the builder made for it.
using RecordPaths = std::map<std::string, std::set<std::string>>;

struct Manifest {
    std::vector<Name> names;
    std::map<std::string, const Name*> byPath;
    std::map<std::string, int> baseNames;              // how many names have each base name
    std::set<std::string> withFiles, withDirectories;  // directories holding files, directories

    explicit Manifest(const std::string& path);
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;
    RecordPaths PathsOfRecords() const;
};

// ---------------------------------------------------------------------------
// rawtree's names against fls's.

using NameCounts = std::map<std::string, int>;

// How often each name is printed: rawtree prints a name once for its index
// entry, and once more each time a record holding it is walked.
NameCounts PrintedNames(const std::vector<std::string>& listing);

// rawtree converts at most 508 bytes of a name, and only whole characters.
std::string CutToConvertLimit(const std::string& name);

// The (record, path) pairs of fls -r -u -p's output that name an index
// entry: streams folded into their file, $OrphanFiles left out.
std::set<std::pair<std::string, std::string>> FlsPaths(const std::string& flsOutput);

// The counts PrintedNames should find for these paths. Records whose paths
// fls misread are taken from the manifest; repairs says how many.
NameCounts ExpectedNames(std::set<std::pair<std::string, std::string>> paths, const RecordPaths& manifest,
                         int& repairs);

// The names whose counts differ, for a failure message.
std::string Difference(const NameCounts& a, const NameCounts& b);
