// The standard headers come first: libntfs-3g's support.h defines min and max as macros.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "bench_maker.h"

// Picks random names and turns each wanted name into a folder, file or link with a name not yet
// taken in its directory. dir, file and link each spend one name of left_, pass the wanted name
// through fresh, and create the entry under what fresh returns. dir and file then call
// maybe_dos_name, which may add a short name at no cost to left_; link does not. The clash tables
// are keyed by the directory's ref, so entries put in the tree by another route are unknown here.
bool is_8dot3(const std::string& name)
{
    // Splitting at the first dot leaves a second one in ext, where it is rejected: "a.b.c" gives
    // "a" and "b.c".
    const std::size_t dot = name.find('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (stem.empty() || stem.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos)
        return false;
    bool lower = false;
    bool upper = false;
    for (const char c : stem + ext) {
        if (c >= 'a' && c <= 'z')
            lower = true;
        else if (c >= 'A' && c <= 'Z')
            upper = true;
        else if (!(c >= '0' && c <= '9') && c != '_' && c != '-')
            return false;
    }
    return !(lower && upper);
}

std::string capitalized(std::string word)
{
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

std::string hex_digits(Rng& rng, int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < count; ++i)
        out.push_back(digits[rng.below(16)]);
    return out;
}

std::string word(Rng& rng, std::uint64_t shortest, std::uint64_t longest)
{
    return random_word(rng, rng.between(shortest, longest));
}

// Mostly empty or resident; a few files span clusters.
std::int64_t file_size(Rng& rng)
{
    const std::uint64_t roll = rng.below(100);
    if (roll < 55)
        return 0;
    if (roll < 95)
        return static_cast<std::int64_t>(rng.between(1, 900));
    return static_cast<std::int64_t>(rng.between(1000, 20000));
}

namespace {

// Windows keeps these stems for devices, whatever the extension.
bool is_device_name(const std::string& name)
{
    const std::string stem = fold_case(name.substr(0, name.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

std::string BenchMaker::fresh(const Node& dir, const std::string& wanted)
{
    const std::string name = is_device_name(wanted) ? "_" + wanted : wanted;
    std::set<std::string>& taken = taken_[dir.ref];
    if (taken.insert(fold_case(name)).second)
        return name;
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension, so a second ".gitignore" becomes ".gitignore (2)", while
    // "notes.txt" becomes "notes (2).txt".
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    for (int k = 2;; ++k) {
        const std::string candidate = stem + " (" + std::to_string(k) + ")" + ext;
        if (taken.insert(fold_case(candidate)).second)
            return candidate;
    }
}

void BenchMaker::maybe_dos_name(const Node& node, const Node& parent, const std::string& name)
{
    // The 8.3 test comes first, so a name that passes it takes no random draw.
    if (is_8dot3(name) || !rng_.percent(dos_percent_))
        return;
    Aliases& aliases = aliases_[parent.ref];
    // Names with the same ~1 alias share a counter, so the search resumes after the last number
    // tried instead of at 1. The used set still decides, since a number new to this counter may
    // give an alias already handed out.
    int& n = aliases.next.try_emplace(dos_alias(name, 1), 1).first->second;
    std::string alias;
    do {
        alias = dos_alias(name, n++);
    } while (!aliases.used.insert(alias).second);
    tree_.dos_name(node, parent, alias);
}

Node BenchMaker::dir(const Node& parent, const std::string& name)
{
    --left_;
    const std::string unique = fresh(parent, name);
    const Node node = tree_.dir(parent, unique);
    maybe_dos_name(node, parent, unique);
    return node;
}

Node BenchMaker::file(const Node& parent, const std::string& name, std::int64_t bytes)
{
    --left_;
    const std::string unique = fresh(parent, name);
    const Node node = tree_.file(parent, unique, bytes);
    ++files_;
    // The change in the tree's count shows whether this file got a short name. Folders are left
    // out of files_ and dos_files_, so the two give a share of files alone.
    const int before = tree_.stats().dos_names;
    maybe_dos_name(node, parent, unique);
    dos_files_ += tree_.stats().dos_names - before;
    return node;
}

void BenchMaker::link(const Node& file, const Node& dir, const std::string& name)
{
    --left_;
    tree_.link(file, dir, fresh(dir, name));
}

std::size_t BenchMaker::biggest_directory() const
{
    std::size_t biggest = 0;
    for (const auto& [dir, taken] : taken_)
        biggest = std::max<std::size_t>(biggest, taken.size());
    return biggest;
}
