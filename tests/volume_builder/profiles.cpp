#include "profiles.h"

#include "bench_profile.h"
#include "cluster_blocker.h"

#include <array>
#include <set>

namespace {

// Runs of the $MFT (record 0) that fragmented-mft makes.
constexpr int kMftRunsWanted = 8;
// Runs that mft-attribute-list must reach (record 0 holds about 166 on 4 KiB clusters), so
// that its attribute list is known to come from the run list.
constexpr int kMftRunsBeforeAttrList = 100;
// Guards against a loop that could never reach its goal.
constexpr int kMaxFragmentedEntries = 20000;
constexpr int kMaxMftWaves = 2000;
constexpr int kMaxFilesPerWave = 10000;

// Bytes for a file of a mixed tree: mostly empty or small (resident), some spanning clusters.
std::int64_t random_file_size(Rng& rng)
{
    const std::uint64_t roll = rng.below(100);
    if (roll < 55)
        return 0;
    if (roll < 85)
        return static_cast<std::int64_t>(rng.between(1, 600));
    if (roll < 98)
        return static_cast<std::int64_t>(rng.between(1000, 40000));
    return static_cast<std::int64_t>(rng.between(100000, 400000));
}

// Gives FILE, named LONG_NAME in DIR, a Windows-style short name unused in DIR.
void add_dos_name(Tree& tree, const Node& file, const Node& dir, const std::string& long_name,
                  std::set<std::string>& used)
{
    for (int n = 1;; ++n) {
        const std::string alias = dos_alias(long_name, n);
        if (used.insert(alias).second) {
            tree.dos_name(file, dir, alias);
            return;
        }
    }
}

// ---- demo -----------------------------------------------------------------

void build_demo(Tree& tree, Rng&)
{
    const Node root = tree.root();
    tree.file(root, "README.txt", 420);
    tree.file(root, ".rawtreerc", 64);

    const Node docs = tree.dir(root, "Documents");
    const Node report = tree.file(docs, "Quarterly Report 2023.txt", 5000);
    tree.dos_name(report, docs, "QUARTE~1.TXT");
    const Node notes = tree.file(docs, "Meeting notes - March.md", 900);
    tree.dos_name(notes, docs, "MEETIN~1.MD");
    tree.file(docs, "Ünïcødé.txt", 120);
    tree.file(docs, "todo.txt", 30);

    const Node projects = tree.dir(root, "Projects");
    const Node rawtree = tree.dir(projects, "rawtree");
    const Node src = tree.dir(rawtree, "src");
    tree.file(src, "main.cpp", 2500);
    tree.file(src, "ntfs.cpp", 7000);
    const Node design = tree.dir(rawtree, "docs");
    tree.file(design, "design.md", 1500);
    tree.file(rawtree, "build.log", 20000);

    const Node japanese = tree.dir(root, "日本語");
    tree.file(japanese, "ファイル.txt", 50);
    tree.file(japanese, "メモ.txt", 10);

    // Enough long names that the index cannot stay in the file record.
    const Node photos = tree.dir(root, "Photos");
    for (int i = 1; i <= 32; ++i)
        tree.file(photos, "2021-07-14 Summer holiday at the seaside, photo " + zero_padded(i, 3) + ".jpg");
    if (tree.volume().index_allocation_size(photos.ref) == 0)
        throw NtfsError("Photos has no index blocks");
}

// ---- mixed ----------------------------------------------------------------

// A source-tree-like hierarchy, depth first, until BUDGET names are used.
void add_project_level(Tree& tree, Rng& rng, const Node& dir, int level, int& budget)
{
    static const std::vector<std::string> exts = {".c",  ".h",  ".cpp", ".txt", ".md", ".json",
                                                  ".py", ".rs", ".log", ".dat", ""};
    const int files = static_cast<int>(rng.between(2, 12));
    for (int i = 0; i < files && budget > 0; ++i, --budget) {
        std::string word = random_word(rng, rng.between(3, 10));
        if (rng.percent(20))
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        tree.file(dir, word + "_" + std::to_string(i) + rng.pick(exts), random_file_size(rng));
    }
    if (level >= 6)
        return;
    const int subdirs = static_cast<int>(level < 2 ? rng.between(3, 5) : rng.between(1, 4));
    for (int i = 0; i < subdirs && budget > 0; ++i) {
        --budget;
        const Node sub = tree.dir(dir, random_word(rng, rng.between(4, 8)) + " " + std::to_string(i));
        add_project_level(tree, rng, sub, level + 1, budget);
    }
}

// Source-tree-like projects until about BUDGET names are used, whatever the seed.
void add_projects(Tree& tree, Rng& rng, const Node& root, int budget)
{
    const Node projects = tree.dir(root, "projects");
    for (int i = 1; budget > 0; ++i) {
        --budget;
        add_project_level(tree, rng, tree.dir(projects, "project " + zero_padded(i, 2)), 1, budget);
    }
}

// One directory inside the other, LEVELS deep, with a file every ten levels.
void add_deep_chain(Tree& tree, const Node& root, int levels)
{
    Node dir = tree.dir(root, "deep");
    for (int i = 1; i <= levels; ++i) {
        dir = tree.dir(dir, "level " + zero_padded(i, 2));
        if (i % 10 == 0)
            tree.file(dir, "marker at level " + zero_padded(i, 2) + ".txt", 40);
    }
    tree.file(dir, "bottom.txt", 100);
}

// Hundreds of entries with long names, so the index takes several index blocks.
void add_big_ascii_directory(Tree& tree, Rng& rng, const Node& root)
{
    const Node dir = tree.dir(root, "big index ascii");
    std::set<std::string> aliases;
    for (int i = 0; i < 400; ++i) {
        const std::string name = long_ascii_name(rng, i, rng.between(20, 200)) + ".txt";
        const Node file = tree.file(dir, name, rng.percent(10) ? 2000 : 0);
        if (i % 20 == 0)
            add_dos_name(tree, file, dir, name, aliases);
    }
}

void add_big_unicode_directory(Tree& tree, Rng& rng, const Node& root)
{
    const Node dir = tree.dir(root, "big index ünïcødé");
    const auto& words = unicode_words();
    for (int i = 0; i < 300; ++i) {
        const std::string name = words[static_cast<std::size_t>(i) % words.size()] + " " + zero_padded(i, 4) + " " +
                                 random_word(rng, rng.between(4, 40));
        tree.file(dir, name);
    }
}

// Names in several scripts, some with characters outside the BMP, as files and directories.
void add_unicode_names(Tree& tree, const Node& root)
{
    const Node dir = tree.dir(root, "unicode");
    for (const std::string& word : unicode_words()) {
        tree.file(dir, word + ".txt", 64);
        const Node sub = tree.dir(dir, word);
        tree.file(sub, "inside " + word + ".txt");
    }
}

// Names at the 255 UTF-16 unit limit, with and without surrogate pairs, and
// directories with long names and long entries (whose records overflow into extension records).
void add_long_names(Tree& tree, const Node& root)
{
    const Node dir = tree.dir(root, "long names");
    const std::string smile = "\U0001F600";
    const std::string hwair = "\U00010348";
    tree.file(dir, "a");
    tree.file(dir, name_with_units("ascii 255 ", 255, ".txt", "a"));
    tree.file(dir, name_with_units("ascii 254 ", 254, ".txt", "b"));
    // Surrogate pairs at the start and at the very end (units 253 and 254).
    tree.file(dir, name_with_units(smile + hwair + " non-BMP 255 ", 255, " " + smile, "c"));
    std::string emoji_only;
    for (int i = 0; i < 127; ++i)
        emoji_only += i % 2 ? hwair : smile;
    tree.file(dir, emoji_only + "x");  // 127 pairs and one unit: 255
    tree.file(dir, name_with_units("BMP 255 ", 255, "", "é"));

    const Node ascii_dir = tree.dir(dir, name_with_units("directory ascii 255 ", 255, "", "d"));
    const Node wide_dir = tree.dir(dir, name_with_units(hwair + " directory non-BMP 255 ", 255, smile, "e"));
    for (int i = 0; i < 12; ++i) {
        tree.file(ascii_dir, name_with_units("entry " + zero_padded(i, 2) + " ", 255, ".txt", "f"));
        tree.file(wide_dir, name_with_units(smile + " entry " + zero_padded(i, 2) + " ", 255, hwair, "g"));
    }
}

// Names that start with ".", directories among them, with content inside.
void add_dot_names(Tree& tree, Rng& rng, const Node& root)
{
    tree.file(root, ".profile", 200);
    tree.file(root, "..double dot", 10);

    const Node config = tree.dir(root, ".config");
    tree.file(config, "settings.json", 300);
    const Node app = tree.dir(config, "app");
    tree.file(app, "config.toml", 120);
    tree.file(app, ".state", 16);

    const Node git = tree.dir(root, ".git");
    tree.file(git, "HEAD", 23);
    tree.file(git, "config", 150);
    tree.file(git, "description", 73);
    tree.file(tree.dir(tree.dir(git, "info"), "exclude"), ".keep");
    const Node refs = tree.dir(git, "refs");
    tree.file(tree.dir(refs, "heads"), "main", 41);
    tree.dir(refs, "tags");
    const Node objects = tree.dir(git, "objects");
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        const Node fan = tree.dir(objects, std::string{hex[i], hex[(i * 7) % 16]});
        for (int k = 0; k < 2; ++k) {
            std::string object;
            for (int c = 0; c < 38; ++c)
                object.push_back(hex[rng.below(16)]);
            tree.file(fan, object, static_cast<std::int64_t>(rng.between(20, 3000)));
        }
    }
    tree.file(tree.dir(root, ".hidden dir"), "not so hidden.txt", 20);
}

// Files with more than one name, in the same directory and across directories.
void add_hard_links(Tree& tree, const Node& root)
{
    const Node links = tree.dir(root, "hard links");
    const Node a = tree.dir(links, "a");
    const Node b = tree.dir(links, "b");

    const Node original = tree.file(links, "original.txt", 3000);
    tree.link(original, links, "original - same directory link.txt");

    const Node shared = tree.file(a, "shared.dat", 10000);
    tree.link(shared, b, "shared from a.dat");
    tree.link(shared, root, "shared at the root.dat");

    const Node many = tree.file(a, "five names 1.txt", 100);
    tree.link(many, a, "five names 2.txt");
    tree.link(many, b, "five names 3.txt");
    tree.link(many, links, "five names 4.txt");
    tree.link(many, links, "five names \U0001F600 5.txt");

    const Node wide = tree.file(b, "Ünïcødé original.txt", 50);
    tree.link(wide, a, "\U00010348 link to ünïcødé.txt");
}

// Long names with Windows-style short names, on files and on a directory.
void add_dos_names(Tree& tree, Rng& rng, const Node& root)
{
    const Node dir = tree.dir(root, "dos names");
    std::set<std::string> aliases;
    static const std::vector<std::string> stems = {"Annual report", "Budget forecast", "Meeting minutes",
                                                   "Project plan",  "Holiday photos",  "Customer list"};
    static const std::vector<std::string> exts = {".docx", ".xlsx", ".pptx", ".jpeg", ".html", ".text"};
    for (int i = 0; i < 30; ++i) {
        const std::string name = rng.pick(stems) + " " + std::to_string(2000 + i) + rng.pick(exts);
        const Node file = tree.file(dir, name, rng.percent(30) ? 1500 : 0);
        add_dos_name(tree, file, dir, name, aliases);
    }
    const Node program_files = tree.dir(dir, "Program Files");
    add_dos_name(tree, program_files, dir, "Program Files", aliases);
    tree.file(program_files, "Setup Information.inf", 80);
}

// Files whose data size sits on and around the boundaries that matter to NTFS.
void add_data_files(Tree& tree, Rng& rng, const Node& root)
{
    const Node dir = tree.dir(root, "data");
    static const std::array<std::int64_t, 18> sizes = {0,    1,    100,  500,   700,   1000,  1023,   1024,    1025,
                                                       4095, 4096, 4097, 65535, 65536, 65537, 300000, 1 << 20, 3 << 20};
    for (const std::int64_t size : sizes)
        tree.file(dir, "size " + zero_padded(static_cast<int>(size), 7) + ".bin", size);
    for (int i = 0; i < 10; ++i)
        tree.file(dir, "random " + zero_padded(i, 2) + ".bin", static_cast<std::int64_t>(rng.between(1, 200000)));
}

// A directory whose $INDEX_ALLOCATION gets so many runs that its run list no longer
// fits in the base record, so libntfs-3g adds an attribute list and moves extents of
// the index to extension records. Each time the index grows, the cluster after its
// last run is taken, so its next index block must go elsewhere.
void add_fragmented_directory(Tree& tree, Rng& rng, const Node& root)
{
    NtfsVolume& vol = tree.volume();
    const Node parent = tree.dir(root, "fragmented");
    ClusterBlocker blocker(tree, parent, "cluster blocker.bin");
    // A long name of its own leaves less room in the base record, so fewer runs are needed.
    const Node dir = tree.dir(parent, name_with_units("directory with a fragmented index ", 255, "", "i"));
    std::int64_t allocated = 0;
    for (int i = 0; vol.attr_list_info(dir.ref).index_extents_elsewhere == 0; ++i) {
        if (i == kMaxFragmentedEntries)
            throw NtfsError("the fragmented directory's index stayed in its base record after " + std::to_string(i) +
                            " entries");
        tree.file(dir, long_ascii_name(rng, i, rng.between(200, 250)));
        const std::int64_t now = vol.index_allocation_size(dir.ref);
        if (now != allocated) {
            allocated = now;
            const Run last = vol.index_runs(dir.ref).back();
            blocker.take(last.lcn + last.length);
        }
    }
}

void build_mixed(Tree& tree, Rng& rng)
{
    const Node root = tree.root();
    add_projects(tree, rng, root, 1900);
    add_deep_chain(tree, root, 50);
    add_big_ascii_directory(tree, rng, root);
    add_big_unicode_directory(tree, rng, root);
    add_unicode_names(tree, root);
    add_long_names(tree, root);
    add_dot_names(tree, rng, root);
    add_hard_links(tree, root);
    add_dos_names(tree, rng, root);
    add_data_files(tree, rng, root);
    add_fragmented_directory(tree, rng, root);
}

// ---- fragmented-mft -------------------------------------------------------

// LCN just after the $MFT's last run.
std::int64_t mft_end(NtfsVolume& vol)
{
    std::int64_t end = 0;
    for (const Run& run : vol.mft_runs()) {
        if (run.lcn >= 0)
            end = run.lcn + run.length;
    }
    return end;
}

// Adds files to WAVE until the $MFT grows, then takes the cluster after its last
// run, so that the next growth starts a new run. EMPTY files keep the image small.
void grow_mft_once(Tree& tree, Rng& rng, ClusterBlocker& blocker, const Node& wave, bool empty)
{
    NtfsVolume& vol = tree.volume();
    const std::int64_t before = mft_end(vol);
    for (int i = 0; mft_end(vol) == before; ++i) {
        if (i == kMaxFilesPerWave)
            throw NtfsError("the $MFT did not grow in " + std::to_string(i) + " new files");
        tree.file(wave, "file " + zero_padded(i, 4) + ".txt", empty ? 0 : random_file_size(rng));
    }
    blocker.take(mft_end(vol));
}

// Waves of new files, each growing the $MFT by one run, until done() holds.
// Returns the number of waves. EMPTY files keep the image small; otherwise
// each wave also leaves a file with data.
template <typename Done>
int grow_mft_in_waves(Tree& tree, Rng& rng, bool empty, Done done, const std::string& goal)
{
    const Node root = tree.root();
    ClusterBlocker blocker(tree, root, "mft blocker.bin");
    const Node waves = tree.dir(root, "waves");
    for (int w = 1; w <= kMaxMftWaves; ++w) {
        const Node wave = tree.dir(waves, "wave " + zero_padded(w, 3));
        grow_mft_once(tree, rng, blocker, wave, empty);
        if (!empty)
            tree.file(wave, "payload.bin", static_cast<std::int64_t>(rng.between(20000, 60000)));
        if (done())
            return w;
    }
    throw NtfsError("the $MFT did not reach " + goal + " in " + std::to_string(kMaxMftWaves) + " waves");
}

// Waves of new files make the $MFT grow in pieces (and other files get data).
void build_fragmented_mft(Tree& tree, Rng& rng)
{
    NtfsVolume& vol = tree.volume();
    grow_mft_in_waves(tree, rng, false, [&] { return vol.mft_layout().runs >= kMftRunsWanted; },
                      std::to_string(kMftRunsWanted) + " runs");
}

// ---- mft-attribute-list ---------------------------------------------------

// As fragmented-mft, with empty files, until record 0 has no room left for the
// $DATA's run list and libntfs-3g moves extents of it to extension records;
// then one wave more, so that a few records are mapped only by the extension
// record.
void build_mft_attribute_list(Tree& tree, Rng& rng)
{
    NtfsVolume& vol = tree.volume();
    bool extended = false;
    grow_mft_in_waves(
        tree, rng, true,
        [&] {
            if (extended) return true;
            extended = vol.mft_layout().data_extents_elsewhere > 0;
            return false;
        },
        "an extent outside record 0");
}

// ---- bench-* ------------------------------------------------------------

template <int Names>
void build_bench(Tree& tree, Rng& rng)
{
    build_bench_tree(tree, rng, Names);
}

template <int Names>
void build_dirs(Tree& tree, Rng& rng)
{
    build_dirs_tree(tree, rng, Names);
}

const std::array<Profile, 12> kProfiles = {{
    {"demo", build_demo, Goals{1, 0, 0, 0, false}},
    {"mixed", build_mixed, Goals{3, 1, 1, 0, false}},
    {"fragmented-mft", build_fragmented_mft, Goals{0, 0, 0, kMftRunsWanted, false}},
    {"mft-attribute-list", build_mft_attribute_list, Goals{0, 0, 0, kMftRunsBeforeAttrList, true}},
    {"bench-1k", build_bench<1000>, Goals{1, 0, 0, 0, false}},
    {"bench-10k", build_bench<10000>, Goals{10, 0, 0, 0, false}},
    {"bench-100k", build_bench<100000>, Goals{100, 0, 0, 0, false}},
    {"bench-300k", build_bench<300000>, Goals{300, 0, 0, 0, false}},
    {"bench-1m", build_bench<1000000>, Goals{1000, 0, 0, 0, false}},
    {"dirs-10k", build_dirs<10000>, Goals{100, 0, 0, 0, false}},
    {"dirs-300k", build_dirs<300000>, Goals{3000, 0, 0, 0, false}},
    {"dirs-1m", build_dirs<1000000>, Goals{10000, 0, 0, 0, false}},
}};

}  // namespace

const Profile* find_profile(const std::string& name)
{
    for (const Profile& p : kProfiles) {
        if (name == p.name)
            return &p;
    }
    return nullptr;
}

std::string profile_names()
{
    std::string out;
    for (const Profile& p : kProfiles)
        out += (out.empty() ? "" : ", ") + std::string(p.name);
    return out;
}
