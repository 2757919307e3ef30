// ntfs_populate: fills a freshly formatted NTFS image with a known tree of
// names through libntfs-3g, for comparing raw-sector listings with other tools.
//
//   ntfs_populate [--manifest FILE] IMAGE PROFILE [SEED]
//
// PROFILE is one of profiles.cpp's (demo, mixed, ..., bench-1m, dirs-1m); SEED (default 1)
// picks the random names and sizes, so a seed and a volume geometry always give
// the same tree.
// After building, the image is mounted again read-only and checked: every name
// made must lead to its file, and the profile's goals (attribute lists, $MFT
// runs, ...) must be met. On success a one-line summary goes to stderr; on any
// failure the reason goes there and the exit status is 1 (2 for bad usage).
// --manifest writes one line per name made: "d" or "r", a tab, the record number, a tab, the path.

#include "ntfs_volume.h"
#include "profiles.h"
#include "tree.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

struct Options {
    std::string image;
    std::string profile;
    std::uint64_t seed = 1;
    std::optional<std::string> manifest;
};

void usage()
{
    std::fprintf(stderr, "usage: ntfs_populate [--manifest FILE] IMAGE PROFILE [SEED]\n  PROFILE: %s\n",
                 profile_names().c_str());
}

std::optional<Options> parse_args(int argc, char** argv)
{
    Options opt;
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--manifest") {
        opt.manifest = argv[i + 1];
        i += 2;
    }
    const int rest = argc - i;
    if (rest < 2 || rest > 3)
        return std::nullopt;
    opt.image = argv[i];
    opt.profile = argv[i + 1];
    if (rest == 3) {
        try {
            std::size_t used = 0;
            opt.seed = std::stoull(argv[i + 2], &used);
            if (argv[i + 2][used] != '\0')
                return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return opt;
}

// Errors and warnings from libntfs-3g go to stderr, as they say what failed inside it.
void route_library_messages()
{
    ntfs_log_set_handler(ntfs_log_handler_stderr);
    ntfs_log_clear_levels(~0U);
    ntfs_log_set_levels(NTFS_LOG_LEVEL_WARNING | NTFS_LOG_LEVEL_ERROR | NTFS_LOG_LEVEL_PERROR |
                        NTFS_LOG_LEVEL_CRITICAL);
}

// What the finished volume holds, read back from a fresh mount.
struct Findings {
    int dirs_with_index_blocks = 0;
    int dirs_with_attr_list = 0;
    int dirs_with_index_moved = 0;  // some $INDEX_ROOT, $INDEX_ALLOCATION or $BITMAP in an extension record
    int dirs_with_index_extents_moved = 0;
    MftLayout mft;
    std::uint32_t cluster = 0, sector = 0, record = 0;
};

Findings inspect(NtfsVolume& vol, const Tree& tree)
{
    Findings f;
    f.cluster = vol.cluster_size();
    f.sector = vol.sector_size();
    f.record = vol.record_size();
    for (const Node& dir : tree.directories()) {
        if (vol.index_allocation_size(dir.ref) > 0)
            ++f.dirs_with_index_blocks;
        const AttrListInfo info = vol.attr_list_info(dir.ref);
        f.dirs_with_attr_list += info.present ? 1 : 0;
        f.dirs_with_index_moved += info.index_attrs_elsewhere > 0 ? 1 : 0;
        f.dirs_with_index_extents_moved += info.index_extents_elsewhere > 0 ? 1 : 0;
    }
    f.mft = vol.mft_layout();
    return f;
}

void check_goals(const Goals& goals, const Findings& f)
{
    const auto require = [](int have, int want, const char* what) {
        if (have < want)
            throw NtfsError(std::string("goal not met: ") + what + " is " + std::to_string(have) + ", wanted " +
                            std::to_string(want));
    };
    require(f.dirs_with_index_blocks, goals.dirs_with_index_blocks, "directories with index blocks");
    require(f.dirs_with_attr_list, goals.dirs_with_attr_list, "directories with an attribute list");
    require(f.dirs_with_index_extents_moved, goals.dirs_with_index_extents_moved,
            "directories with $INDEX_ALLOCATION extents in extension records");
    require(f.mft.runs, goals.mft_runs, "runs of the $MFT's $DATA");
    if (goals.mft_attr_list && !f.mft.attr_list)
        throw NtfsError("goal not met: the $MFT (record 0) has no attribute list");
    if (goals.mft_attr_list && f.mft.data_extents_elsewhere == 0)
        throw NtfsError("goal not met: the $MFT's $DATA has no extent in an extension record");
}

void print_summary(const Options& opt, const Stats& s, const Findings& f, double seconds)
{
    std::fprintf(stderr,
                 "ntfs_populate: profile=%s seed=%llu cluster=%u sector=%u record=%u names=%d files=%d dirs=%d "
                 "hard_links=%d dos_names=%d max_depth=%d dirs_with_index_blocks=%d attr_list_dirs=%d "
                 "dirs_with_index_in_ext_records=%d dirs_with_index_alloc_extents_in_ext_records=%d "
                 "mft_data_runs=%d mft_attr_list=%s mft_data_extents_in_ext_records=%d mft_records=%lld "
                 "data_bytes=%lld seconds=%.2f\n",
                 opt.profile.c_str(), static_cast<unsigned long long>(opt.seed), f.cluster, f.sector, f.record, s.names,
                 s.files, s.directories, s.hard_links, s.dos_names, s.max_depth, f.dirs_with_index_blocks,
                 f.dirs_with_attr_list, f.dirs_with_index_moved, f.dirs_with_index_extents_moved, f.mft.runs,
                 f.mft.attr_list ? "yes" : "no", f.mft.data_extents_elsewhere, static_cast<long long>(f.mft.records),
                 static_cast<long long>(s.data_bytes), seconds);
}

int run(const Options& opt, const Profile& profile)
{
    const auto start = std::chrono::steady_clock::now();
    NtfsVolume vol(opt.image, false);
    Tree tree(vol);
    Rng rng(opt.seed);
    profile.build(tree, rng);
    vol.unmount();

    // Judge the image as written, not the library's memory of it.
    NtfsVolume check(opt.image, true);
    tree.verify_names(check);
    const Findings findings = inspect(check, tree);
    check.unmount();
    check_goals(profile.goals, findings);

    if (opt.manifest)
        tree.write_manifest(*opt.manifest);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    print_summary(opt, tree.stats(), findings, took.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> opt = parse_args(argc, argv);
    if (!opt) {
        usage();
        return 2;
    }
    const Profile* profile = find_profile(opt->profile);
    if (!profile) {
        std::fprintf(stderr, "ntfs_populate: unknown profile \"%s\"\n", opt->profile.c_str());
        usage();
        return 2;
    }
    route_library_messages();
    try {
        return run(*opt, *profile);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ntfs_populate: %s: failed: %s\n", opt->image.c_str(), e.what());
        return 1;
    }
}
