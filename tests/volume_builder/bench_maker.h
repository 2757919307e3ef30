// What the benchmark profiles share: names made unique in their directory,
// short names given by chance, and a budget of names split among parts.
#pragma once

// The standard headers come first: libntfs-3g's support.h defines min and max as macros.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "names.h"
#include "tree.h"

// Whether NAME is already a DOS name (then Windows gives it no short one).
bool is_8dot3(const std::string& name);
std::string capitalized(std::string word);
std::string hex_digits(Rng& rng, int count);
// A random_word of SHORTEST to LONGEST letters.
std::string word(Rng& rng, std::uint64_t shortest, std::uint64_t longest);
// Mostly empty or resident; a few files span clusters.
std::int64_t file_size(Rng& rng);

class BenchMaker {
public:
    // NAMES names to make; a name that is no 8.3 name gets a short one with
    // DOS_PERCENT chance.
    BenchMaker(Tree& tree, Rng& rng, int names, unsigned dos_percent)
        : tree_(tree), rng_(rng), left_(names), dos_percent_(dos_percent)
    {
    }

protected:
    // Whether the part being built may make another name; the last part takes
    // all the names that remain.
    bool room() const { return left_ > stop_; }
    // A part makes a few folders before it looks at room(), so it runs only
    // when it has room for them; names it leaves go to the parts after it.
    template <typename Build>
    void part(int names, Build&& build)
    {
        if (std::min<int>(names, left_) < kSmallestPart)
            return;
        stop_ = std::max<int>(0, left_ - names);
        build();
        stop_ = 0;
    }

    Node dir(const Node& parent, const std::string& name);
    Node file(const Node& parent, const std::string& name, std::int64_t bytes);
    void link(const Node& file, const Node& dir, const std::string& name);
    // NAME, or NAME with " (2)", " (3)", ... before its extension if DIR has it.
    std::string fresh(const Node& dir, const std::string& name);
    void maybe_dos_name(const Node& node, const Node& parent, const std::string& name);
    // The most names any one directory holds.
    std::size_t biggest_directory() const;

    // More than any part makes before it first asks for room.
    static constexpr int kSmallestPart = 8;

    Tree& tree_;
    Rng& rng_;
    int left_;
    int stop_ = 0;
    int files_ = 0;
    int dos_files_ = 0;

private:
    unsigned dos_percent_;
    std::map<std::uint64_t, std::set<std::string>> taken_;  // folded names by directory
    struct Aliases {
        std::set<std::string> used;
        std::map<std::string, int> next;  // by the alias with ~1
    };
    std::map<std::uint64_t, Aliases> aliases_;
};
