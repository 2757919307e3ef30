// The tree being built: creates names through NtfsVolume and keeps count of them.
#pragma once

#include "ntfs_volume.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

struct Node {
    std::uint64_t ref = 0;
    std::string path;  // "/"-separated from the root, "" for the root itself
    int depth = 0;     // the root is 0, its entries 1
};

struct Stats {
    int names = 0;  // every name a lister should show: files, directories, hard links
    int files = 0;
    int directories = 0;  // not counting the root
    int hard_links = 0;   // names added to files that already had one
    int dos_names = 0;    // short names (not counted in names: listers show the long one)
    int max_depth = 0;
    std::int64_t data_bytes = 0;
};

class Tree {
public:
    explicit Tree(NtfsVolume& vol);

    NtfsVolume& volume() { return vol_; }
    Node root() const;
    Node dir(const Node& parent, const std::string& name);
    // A file, with BYTES of data (0: empty).
    Node file(const Node& parent, const std::string& name, std::int64_t bytes = 0);
    // Another name for FILE, in DIR.
    Node link(const Node& file, const Node& dir, const std::string& name);
    void dos_name(const Node& file, const Node& parent, const std::string& dos);
    // Adds BYTES of data at the end of FILE.
    void append(const Node& file, std::int64_t bytes);
    // Writes BYTES of data at OFFSET of FILE (beyond the end, a sparse file gets a hole).
    void write(const Node& file, std::int64_t offset, std::int64_t bytes);

    const Stats& stats() const { return stats_; }
    // Every directory made, the root first.
    const std::vector<Node>& directories() const { return dirs_; }
    // One line per name: "d<TAB>path" or "r<TAB>path".
    void write_manifest(const std::string& file) const;
    // Looks every name made (short names too) up in VOL, which may be a fresh
    // mount of the finished image, and throws if one is missing or leads elsewhere.
    void verify_names(NtfsVolume& vol) const;

private:
    // Checks that NAME is valid on Windows and new (ignoring case) in PARENT.
    void claim(const Node& parent, const std::string& name);
    Node child(const Node& parent, std::uint64_t ref, const std::string& name) const;
    void record(const Node& parent, const Node& node, const std::string& name, char type);

    struct Name {
        std::uint64_t parent;
        std::string name;
        std::uint64_t target;
        std::string path;
    };

    NtfsVolume& vol_;
    Stats stats_;
    std::set<std::pair<std::uint64_t, std::string>> taken_;
    std::vector<Node> dirs_;
    std::vector<std::tuple<char, std::uint64_t, std::string>> manifest_;  // type, record, path
    std::vector<Name> names_;
    std::uint64_t next_tag_ = 1;
};
