// A libyal image and the parents it differs from, opened as one reader. The
// parent is looked for by its name beside the child, never by the path the
// child writes, so an image cannot make rawtree open a file elsewhere.
// Traits gives the library's calls:
//   using Handle; static constexpr const char* kLibrary;
//   static Handle* Open(const std::string& path, std::string& why);
//   static void Close(Handle*);
//   static bool MediaSize(Handle*, uint64_t&, std::string& why);
//   static bool ParentName(Handle*, std::string& written, std::string& why);  // empty: none
//   static bool SetParent(Handle* child, Handle* parent, std::string& why);
//   static int64_t Read(Handle*, uint64_t offset, uint8_t*, size_t, std::string& why);
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/form_media.h"
#include "media/inflated_media.h"
#include "media/mapped_media.h"
#include "media/packed_media.h"
#include "media/pooled_media.h"
#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

// What a read ahead takes at once: many of the forms' units (grains,
// clusters, blocks of 64 KiB to 2 MiB), so that a worker unpacks several.
inline constexpr size_t kLibyalSliceBytes = size_t{1} << 20;
// What an announced read is read ahead in: a grain or cluster of 64 KiB, the
// forms' usual unit, so that a scattered index block costs its own unit.
inline constexpr size_t kLibyalHintBytes = size_t{64} << 10;

// The deepest chain of parents read; deeper is refused.
inline constexpr size_t kMostParents = 32;

template <class Traits>
class LibyalChain final : public FormReader {
public:
    using Handle = typename Traits::Handle;

    ~LibyalChain() override
    {
        for (Handle* handle : handles) Traits::Close(handle);
    }
    int64_t Read(uint64_t offset, uint8_t* buffer, size_t size, std::string& why) override
    {
        return Traits::Read(handles.front(), offset, buffer, size, why);
    }

    std::vector<Handle*> handles;      // the image first, then its parents
    std::vector<std::string> parents;  // their names
};

// Opens the image at path (its links followed) and its parents. nullptr after
// setting problem to one line for standard error, and error to the open
// failure's code.
template <class Traits>
std::unique_ptr<LibyalChain<Traits>> OpenLibyalChain(const std::string& path, std::string& problem, int& error)
{
    auto chain = std::make_unique<LibyalChain<Traits>>();
    std::set<std::string> seen;
    std::string current = path;
    for (;;) {
        seen.insert(current);
        std::string why;
        typename Traits::Handle* handle = Traits::Open(current, why);
        if (handle == nullptr) {
            problem = std::string(Traits::kLibrary) + " cannot open " + current + ": " + why;
            error = PlatformReadFailure();
            return nullptr;
        }
        chain->handles.push_back(handle);
        std::string written;
        if (!Traits::ParentName(handle, written, why)) {
            problem = std::string(Traits::kLibrary) + " cannot tell the parent of " + current + ": " + why;
            error = PlatformReadFailure();
            return nullptr;
        }
        if (written.empty()) break;
        const std::string name = NameAsWritten(written);
        if (name.empty()) {
            problem = "the parent of " + current + " is written as \"" + written + "\", which names no file";
            error = PlatformReadFailure();
            return nullptr;
        }
        const std::string whose = "the parent image " + name + " of " + current;
        const std::string lying = PlatformPathBeside(current, name);
        const std::string missing = CompanionProblem(lying, whose);
        if (!missing.empty()) {
            error = PlatformKindOf(lying.c_str()) == PlatformFileKind::Missing ? ENOENT : ESPIPE;
            problem = whose + " " + missing + ": it is looked for beside it, as " + lying;
            return nullptr;
        }
        const std::string beside = PlatformResolvedPath(lying.c_str());
        if (seen.count(beside) != 0) {
            problem = "the parents of " + path + " loop: " + current + " names " + beside + " again";
            error = PlatformReadFailure();
            return nullptr;
        }
        if (chain->handles.size() > kMostParents) {
            problem = "the parents of " + path + " run deeper than " + std::to_string(kMostParents) + ": " + current +
                      ", the " + std::to_string(kMostParents) + "nd, names " + beside + " as its parent";
            error = PlatformReadFailure();
            return nullptr;
        }
        chain->parents.push_back(name);
        current = beside;
    }
    for (size_t i = chain->handles.size() - 1; i > 0; --i) {
        std::string why;
        if (!Traits::SetParent(chain->handles[i - 1], chain->handles[i], why)) {
            problem = std::string(Traits::kLibrary) + " cannot join " + chain->parents[i - 1] + " as a parent: " + why;
            error = PlatformReadFailure();
            return nullptr;
        }
    }
    return chain;
}

// The image at path as pooled media; says its form, or why it cannot be read.
// describe gives the form's words from the opened chain: what it is ("a VMDK
// image") and how it is laid out ("monolithic sparse", or empty).
// direct may read the opened image without the library (nullptr: it does
// not); readAhead tells whether the image unpacks what it holds, so that its
// forward reads pay to be read ahead.
template <class Traits, class Describe, class Direct, class ReadAhead>
std::unique_ptr<Media> OpenLibyalMedia(const char* path, int& error, Describe describe, Direct direct,
                                       ReadAhead readAhead)
{
    const std::string resolved = PlatformResolvedPath(path);
    std::string problem;
    std::unique_ptr<LibyalChain<Traits>> first = OpenLibyalChain<Traits>(resolved, problem, error);
    uint64_t bytes = 0;
    std::string why;
    if (first != nullptr && !Traits::MediaSize(first->handles.front(), bytes, why)) {
        problem = std::string(Traits::kLibrary) + " cannot tell the media size of " + resolved + ": " + why;
        error = PlatformReadFailure();
        first.reset();
    }
    if (first == nullptr) {
        std::fprintf(stderr, "rawtree: %s\n", VisibleText(problem).c_str());
        return nullptr;
    }
    // What the image is, and in brackets how it is laid out and what it differs from.
    const auto [what, layout] = describe(*first);
    std::string detail = layout;
    for (size_t i = 0; i < first->parents.size(); ++i)
        detail += (detail.empty() ? "" : i == 0 ? ", " : " and ") +
                  std::string(i == 0 ? "differing from " : "") + first->parents[i];
    const std::string form = what + (detail.empty() ? "" : " (" + detail + ")");
    SayForm(path, form, bytes);
    if (std::unique_ptr<Media> read = direct(*first, resolved, bytes)) return read;
    // An image the library unpacks: its units unpacked on helpers, each
    // through a handle of its own.
    const bool unpacks = readAhead(*first, resolved);
    auto pool = std::make_unique<PooledMedia>(
        bytes, std::move(first),
        [resolved]() -> std::unique_ptr<FormReader> {
            std::string ignored;
            int code = 0;
            return OpenLibyalChain<Traits>(resolved, ignored, code);
        },
        kReadersPerImage,
        "the " + what.substr(what.find(' ') + 1), 0);
    if (!unpacks) return pool;
    // A handle for each helper and the reading thread: more handles, each
    // opened and checked on its own, cost more than they gave.
    return InflatedMedia(std::move(pool), kLibyalHintBytes, kReadersPerImage - 1);
}

// The image at path read through a pool of its library's handles, for a
// form read otherwise, where that cannot read it; nullptr when it cannot be
// opened. form names it in the line its failed reads end with.
template <class Traits>
std::unique_ptr<Media> LibyalPool(const std::string& path, uint64_t bytes, const std::string& form)
{
    const auto open = [path]() -> std::unique_ptr<FormReader> {
        std::string ignored;
        int code = 0;
        return OpenLibyalChain<Traits>(path, ignored, code);
    };
    std::unique_ptr<FormReader> first = open();
    if (first == nullptr) return nullptr;
    return std::make_unique<PooledMedia>(bytes, std::move(first), open, kReadersPerImage, form, 0);
}

// Whether [offset, offset + size) of media, read by rawtree, holds what the
// opened chain's library gives (its first 64 KiB).
template <class Traits, class Mapped>
bool ReadsAsTheLibraryDoes(const LibyalChain<Traits>& chain, Mapped& media, uint64_t offset, uint64_t size)
{
    // 64 KiB at most: a VHDX block takes 32 MiB.
    constexpr uint64_t kMostCompared = uint64_t{64} << 10;
    const uint64_t bytes = media.Size().value_or(0);
    if (offset >= bytes) return true;
    const size_t length = static_cast<size_t>(std::min({size, kMostCompared, bytes - offset}));
    std::vector<uint8_t> here(length), theirs(length);
    std::string why;
    return media.ReadHere(offset, here.data(), length, false) == length &&
           Traits::Read(chain.handles.front(), offset, theirs.data(), length, why) == static_cast<int64_t>(length) &&
           here == theirs;
}

// Units of the image compared with the library's reading before rawtree reads it.
inline constexpr uint64_t kUnitsCompared = 16;

// Whether the units pick(0) to pick(kUnitsCompared) read as the library reads them.
template <class Traits, class Mapped, class Pick>
bool UnitsReadAsTheLibraryDoes(const LibyalChain<Traits>& chain, Mapped& media, uint64_t unitBytes, Pick pick)
{
    for (uint64_t k = 0; k <= kUnitsCompared; ++k)
        if (!ReadsAsTheLibraryDoes(chain, media, pick(k) * unitBytes, unitBytes)) return false;
    return true;
}

// The opened image read by rawtree from file (which it takes), each unit of
// unitBytes where places puts it (media/mapped_media.h), through a pool of
// the library's handles where a unit does not read there; form names the
// image in that pool's failed reads. nullptr, leaving the image to the
// library, where places is empty, or units across the image do not read as
// the library reads them.
template <class Traits>
std::unique_ptr<Media> MappedLibyalMedia(const LibyalChain<Traits>& chain, PlatformFile* file, const std::string& path,
                                         uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> places,
                                         const std::string& form)
{
    if (places.empty() || mediaBytes == 0) {
        PlatformClose(file);
        return nullptr;
    }
    auto mapped = std::make_unique<MappedMedia>(file, mediaBytes, unitBytes, std::move(places),
                                                [path, mediaBytes, form]() -> std::unique_ptr<Media> {
                                                    return LibyalPool<Traits>(path, mediaBytes, form);
                                                });
    const uint64_t count = (mediaBytes + unitBytes - 1) / unitBytes;
    const bool same = UnitsReadAsTheLibraryDoes(chain, *mapped, unitBytes, [count](uint64_t k) {
        return std::min(count - 1, k * (count / kUnitsCompared));
    });
    return same ? std::move(mapped) : nullptr;
}

// As MappedLibyalMedia, for an image whose units are mostly deflated
// (media/packed_media.h): inflate makes a packed unit's bytes. The units
// compared lie across those the tables place in the file, where there are
// any: a compressed image leaves most of the media unwritten.
template <class Traits>
std::unique_ptr<Media> PackedLibyalMedia(const LibyalChain<Traits>& chain, PlatformFile* file, const std::string& path,
                                         uint64_t mediaBytes, uint64_t unitBytes, std::vector<uint64_t> units,
                                         PackedMedia::Inflate inflate, const std::string& form)
{
    if (units.empty() || mediaBytes == 0 || unitBytes == 0 || unitBytes > PackedMedia::kMostUnitBytes) {
        PlatformClose(file);
        return nullptr;
    }
    // The units compared: the k-th sixteenth of those held, k = 0 to 16.
    const uint64_t count = (mediaBytes + unitBytes - 1) / unitBytes;
    const uint64_t heldCount = static_cast<uint64_t>(
        std::count_if(units.begin(), units.end(), [](uint64_t entry) { return entry != PackedMedia::kZeros; }));
    std::vector<uint64_t> held;
    for (uint64_t unit = 0, seen = 0; unit < units.size() && heldCount > 0; ++unit) {
        if (units[unit] == PackedMedia::kZeros) continue;
        while (held.size() <= kUnitsCompared && held.size() * (heldCount - 1) / kUnitsCompared == seen)
            held.push_back(unit);
        ++seen;
    }
    auto packed = std::make_unique<PackedMedia>(file, mediaBytes, unitBytes, std::move(units), std::move(inflate),
                                                [path, mediaBytes, form]() -> std::unique_ptr<Media> {
                                                    return LibyalPool<Traits>(path, mediaBytes, form);
                                                });
    const bool same = UnitsReadAsTheLibraryDoes(chain, *packed, unitBytes, [&held, count](uint64_t k) {
        return held.empty() ? std::min(count - 1, k * (count / kUnitsCompared)) : held[static_cast<size_t>(k)];
    });
    return same ? std::move(packed) : nullptr;
}

// For the forms that read everything through their library.
template <class Traits>
std::unique_ptr<Media> NoDirectRead(const LibyalChain<Traits>&, const std::string&, uint64_t)
{
    return nullptr;
}

// libyal's message for error, on one line; frees it.
template <class Error, class Sprint, class Free>
std::string LibyalMessage(Error*& error, Sprint sprint, Free free)
{
    char text[512] = "";
    if (error != nullptr) {
        sprint(error, text, sizeof text);
        free(&error);
    }
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.empty() ? "no reason given" : line;
}

// The media size that a libyal getter gives, or why not.
template <class Object, class Error, class Size>
bool LibyalMediaSize(int (*get)(Object*, Size*, Error**), Object* object, std::string (*message)(Error*&),
                     uint64_t& bytes, std::string& why)
{
    Size size = 0;
    Error* error = nullptr;
    if (get(object, &size, &error) != 1) {
        why = message(error);
        return false;
    }
    bytes = size;
    return true;
}

// The UTF-8 name that a libyal getter pair gives (a parent's, a backing
// file's), as written in the image: empty when it names none. what says
// whose name it is, for a name too long to be one.
template <class Object, class Error>
bool LibyalUtf8Name(int (*getSize)(Object*, size_t*, Error**), int (*get)(Object*, uint8_t*, size_t, Error**),
                    Object* object, std::string (*message)(Error*&), const char* what, std::string& written,
                    std::string& why)
{
    written.clear();
    Error* error = nullptr;
    size_t size = 0;
    const int has = getSize(object, &size, &error);
    if (has == -1) {
        why = message(error);
        return false;
    }
    if (has == 0 || size <= 1) return true;
    if (size > 65536) {
        why = std::string("its ") + what + " name is " + GroupedNumber(size) + " bytes long";
        return false;
    }
    std::vector<uint8_t> text(size);
    if (get(object, text.data(), size, &error) != 1) {
        why = message(error);
        return false;
    }
    written.assign(reinterpret_cast<const char*>(text.data()), strnlen(reinterpret_cast<const char*>(text.data()), size));
    return true;
}
