/*
 * Creates directories, files, hard links and short names through NtfsVolume and remembers what it
 * made, so that the counts, the manifest and the name check rest on the same calls. Each name is
 * claimed first, then made on the volume, and only then counted and remembered. A failure on the
 * volume thus leaves the books without the name, though the claim on it stays.
 */
#include "tree.h"

#include "names.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace {

// Runs ACTION; a failure in it is reported with the path it was about.
template <typename Action>
auto about(const std::string& path, Action&& action) -> decltype(action())
{
    try {
        return action();
    } catch (const NtfsError& e) {
        // Only an NtfsError gains the path; other exceptions leave as they were thrown.
        throw NtfsError("\"/" + path + "\": " + e.what());
    }
}

std::string join(const Node& parent, const std::string& name)
{
    return parent.path.empty() ? name : parent.path + "/" + name;
}

}  // namespace

Tree::Tree(NtfsVolume& vol) : vol_(vol) { dirs_.push_back(root()); }

Node Tree::root() const { return Node{NtfsVolume::root_ref(), "", 0}; }

void Tree::claim(const Node& parent, const std::string& name)
{
    check_windows_name(name);
    // The key pairs the directory with the folded name: "A" and "a" collide in one directory but
    // not in two.
    if (!taken_.insert({parent.ref, fold_case(name)}).second)
        throw std::invalid_argument("name \"" + name + "\" is already used in \"/" + parent.path + "\"");
}

Node Tree::child(const Node& parent, std::uint64_t ref, const std::string& name) const
{
    return Node{ref, join(parent, name), parent.depth + 1};
}

void Tree::record(const Node& parent, const Node& node, const std::string& name, char type)
{
    names_.push_back(Name{parent.ref, name, node.ref, node.path});
    ++stats_.names;
    stats_.max_depth = std::max(stats_.max_depth, node.depth);
    // The low 48 bits are the record number; the sequence number above them is dropped, so
    // 0x0005000000000028 is listed as 40.
    manifest_.push_back({type, node.ref & 0xFFFFFFFFFFFFull, node.path});
}

Node Tree::dir(const Node& parent, const std::string& name)
{
    claim(parent, name);
    const std::uint64_t ref =
        about(join(parent, name), [&] { return vol_.create(parent.ref, utf8_to_utf16(name), true); });
    const Node node = child(parent, ref, name);
    ++stats_.directories;
    dirs_.push_back(node);
    record(parent, node, name, 'd');
    return node;
}

Node Tree::file(const Node& parent, const std::string& name, std::int64_t bytes)
{
    claim(parent, name);
    const std::uint64_t ref =
        about(join(parent, name), [&] { return vol_.create(parent.ref, utf8_to_utf16(name), false); });
    const Node node = child(parent, ref, name);
    ++stats_.files;
    record(parent, node, name, 'r');
    if (bytes > 0)
        append(node, bytes);
    return node;
}

Node Tree::link(const Node& file, const Node& dir, const std::string& name)
{
    claim(dir, name);
    about(join(dir, name), [&] { vol_.link(file.ref, dir.ref, utf8_to_utf16(name)); });
    const Node node = child(dir, file.ref, name);
    ++stats_.hard_links;
    // The reference is the file's own, so its links appear in the manifest as lines with equal
    // record numbers.
    record(dir, node, name, 'r');
    return node;
}

void Tree::dos_name(const Node& file, const Node& parent, const std::string& dos)
{
    // A short name shares the directory with the long ones, so it must be unique too.
    claim(parent, dos);
    about(file.path, [&] { vol_.set_dos_name(file.ref, parent.ref, dos); });
    // Kept for verify_names alone: a short name gets no manifest line and does not raise
    // stats_.names.
    names_.push_back(Name{parent.ref, dos, file.ref, join(parent, dos)});
    ++stats_.dos_names;
}

void Tree::append(const Node& file, std::int64_t bytes)
{
    write(file, about(file.path, [&] { return vol_.data_size(file.ref); }), bytes);
}

void Tree::write(const Node& file, std::int64_t offset, std::int64_t bytes)
{
    about(file.path, [&] { vol_.write_data(file.ref, offset, bytes, next_tag_); });
    // Moves on only after a write that succeeded, so no two successful writes share a tag.
    ++next_tag_;
    stats_.data_bytes += bytes;
}

void Tree::write_manifest(const std::string& file) const
{
    std::ofstream out(file, std::ios::binary);
    for (const auto& [type, record, path] : manifest_)
        out << type << '\t' << record << '\t' << path << '\n';
    // Flushing first brings out errors still held in the buffer; a file that failed to open is
    // caught here too.
    if (!out.flush())
        throw std::runtime_error("cannot write manifest " + file);
}

void Tree::verify_names(NtfsVolume& vol) const
{
    for (const Name& n : names_) {
        const std::uint64_t found = about(n.path, [&] { return vol.lookup(n.parent, utf8_to_utf16(n.name)); });
        if (found != MREF(n.target))
            throw NtfsError("\"/" + n.path + "\" leads to record " + std::to_string(found) + ", not " +
                            std::to_string(MREF(n.target)));
    }
}
