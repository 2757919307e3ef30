// The standard headers come first: libntfs-3g's support.h defines min and max as macros.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_profile.h"
#include "bench_maker.h"

namespace {

// A name that is no 8.3 name gets a short one with this chance. Windows makes
// one for every such name while short names are on, and many volumes had them
// off for part of their life; with the names below, a third of the files get one.
constexpr unsigned kDosNamePercent = 45;
// The share of the files with a short name that the finished tree must show.
constexpr int kDosFilesLowPercent = 28;
// Both limits are inclusive and are compared with a percentage cut to a whole number: 38.9% passes
// as 38, while 27.9% fails as 27.
constexpr int kDosFilesHighPercent = 38;
// The camera folder holds at least this many names, so that even the smallest
// volume has a directory of thousands of entries.
constexpr int kCameraRollFloor = 2000;
constexpr int kDeepChainLevels = 40;

// ---- names of the kinds of file a system volume holds ----

std::string system_file_name(Rng& rng)
{
    static const std::vector<std::string> exts = {".dll", ".dll", ".dll", ".dll", ".exe", ".exe", ".sys",
                                                  ".mui", ".dat",  ".xml", ".inf", ".cpl", ".tlb"};
    // These stems are longer than eight characters, so such a name may get a short one. So may the
    // two-word names below, which mix upper and lower case.
    if (rng.percent(15))
        return "api-ms-win-" + word(rng, 3, 7) + "-" + word(rng, 3, 8) + "-l1-" + std::to_string(rng.between(1, 3)) +
               "-" + std::to_string(rng.below(3)) + ".dll";
    std::string stem = word(rng, 3, 9);
    if (rng.percent(30))
        stem += std::to_string(rng.between(2, 64));
    if (rng.percent(10))
        stem = capitalized(stem) + capitalized(word(rng, 3, 8));
    return stem + rng.pick(exts);
}

std::string source_file_name(Rng& rng)
{
    static const std::vector<std::string> exts = {".c",  ".h",    ".cpp", ".hpp", ".py",  ".js",  ".ts", ".json",
                                                  ".md", ".rs",   ".go",  ".java", ".txt", ".yml", ".css", ""};
    std::string stem = word(rng, 3, 10);
    if (rng.percent(40))
        stem += (rng.percent(50) ? "_" : "-") + word(rng, 3, 9);
    if (rng.percent(15))
        stem = capitalized(stem);
    return stem + rng.pick(exts);
}

// The result holds spaces, so it is not an 8.3 name and each document is a candidate for a short
// name.
std::string document_name(Rng& rng, int year)
{
    static const std::vector<std::string> stems = {
        "Quarterly report", "Budget forecast", "Meeting minutes", "Project plan", "Invoice", "Contract",
        "Presentation",     "Notes",           "Letter to",       "Expenses",     "Timesheet", "Proposal",
        "Draft",            "Summary",         "Agenda",          "Receipt",      "CV",        "Tax return"};
    static const std::vector<std::string> exts = {".docx", ".xlsx", ".pdf", ".pptx", ".txt", ".odt", ".csv"};
    static const std::vector<std::string> tails = {"", "", "", " final", " v2", " (revised)", " - Copy", " draft"};
    std::string stem = rng.pick(stems);
    // The second draw is made just when the first fails: about 4% get a Unicode word, 48% an
    // ordinary one and 48% none.
    if (rng.percent(4))
        stem += " " + rng.pick(unicode_words());
    else if (rng.percent(50))
        stem += " " + capitalized(word(rng, 4, 9));
    return stem + " " + std::to_string(year) + rng.pick(tails) + rng.pick(exts);
}

std::string mixed_file_name(Rng& rng)
{
    switch (rng.below(3)) {
    case 0:
        return source_file_name(rng);
    case 1:
        return system_file_name(rng);
    default:
        return document_name(rng, static_cast<int>(rng.between(2005, 2024)));
    }
}

using Namer = std::string (*)(Rng&);

// Draws the year itself, so that the function fits Namer's single argument and can be handed to
// folder_tree.
std::string document_namer(Rng& rng) { return document_name(rng, static_cast<int>(rng.between(2005, 2024))); }

// ---- the builder ----

class BenchBuilder : public BenchMaker {
public:
    BenchBuilder(Tree& tree, Rng& rng, int names) : BenchMaker(tree, rng, names, kDosNamePercent) {}

    // Runs once for a builder: it uses up left_, from which it also works out the parts' shares.
    // check comes after it and takes the number of names given to the constructor.
    void build();
    void check(int names) const;

private:
    void folder_tree(const Node& dir, int level, int deepest, Namer namer);
    void winsxs(const Node& windows);
    void system32(const Node& windows);
    void applications(const Node& program_files);
    void camera_roll(const Node& pictures);
    void photo_albums(const Node& pictures);
    void music(const Node& music);
    void browser_cache(const Node& local);
    void repository(const Node& repos, int number);
    void node_modules(const Node& project, int nesting);
    void deep_chain(const Node& parent);

    std::vector<std::pair<Node, std::string>> component_files_;  // WinSxS files for System32 to link
};


// A hierarchy like an application's or a user's folders: a few files and
// folders at each level, fewer folders further down.
void BenchBuilder::folder_tree(const Node& dir, int level, int deepest, Namer namer)
{
    // Files come before subfolders, so a folder reached while names remain gets at least one file.
    // The tree ends by itself at deepest or when the draws give no subfolders, often with names
    // left over; a caller that wants its whole share used has to call again.
    const int files = static_cast<int>(rng_.between(1, 12));
    for (int i = 0; i < files && room(); ++i)
        file(dir, namer(rng_), file_size(rng_));
    if (level >= deepest)
        return;
    // Levels 0 and 1 branch into at least two folders, deeper ones perhaps into none. A caller
    // that starts at level 2 therefore gets a thinner tree that may stop at once.
    const int subdirs = static_cast<int>(level < 2 ? rng_.between(2, 5) : rng_.between(0, 3));
    for (int i = 0; i < subdirs && room(); ++i) {
        std::string name = word(rng_, 3, 10);
        if (rng_.percent(40))
            name = capitalized(name);
        if (rng_.percent(20))
            name += " " + word(rng_, 3, 8);
        // The parameter dir hides the member function of that name, hence this->. The new folder
        // is paid for here, before the call below it looks at room() again.
        folder_tree(this->dir(dir, name), level + 1, deepest, namer);
    }
}

// Thousands of component folders with a few files each, and a manifest for
// every component in one flat folder.
void BenchBuilder::winsxs(const Node& windows)
{
    const Node sxs = dir(windows, "WinSxS");
    const Node manifests = dir(sxs, "Manifests");
    static const std::vector<std::string> arches = {"amd64", "amd64", "amd64", "x86", "wow64", "msil"};
    // A pass spends at least the name of its component folder, so the loop ends once the part's
    // share is gone.
    while (room()) {
        // One string serves for both the component's folder and its manifest, which ties the two
        // together. The repeated "amd64" entries make that architecture the most frequent.
        const std::string component = rng_.pick(arches) + "_microsoft-windows-" + word(rng_, 3, 9) + "-" +
                                      word(rng_, 3, 10) + "_31bf3856ad364e35_10.0." +
                                      std::to_string(rng_.between(17763, 22631)) + "." +
                                      std::to_string(rng_.between(1, 4000)) + "_none_" + hex_digits(rng_, 16);
        const Node folder = dir(sxs, component);
        const int files = static_cast<int>(rng_.between(1, 8));
        for (int i = 0; i < files && room(); ++i) {
            const std::string name = system_file_name(rng_);
            const int dos_before = dos_files_;
            // file may have changed the name to make it unique, so the list below takes the name
            // from made.path and not from the one asked for.
            const Node made = file(folder, name, file_size(rng_));
            // libntfs-3g (2022.10.3) can fail to update a new link's index entry when the
            // record already holds a long and a short name and overflows into an attribute
            // list; so links go only to files with one name.
            if (dos_files_ == dos_before)
                component_files_.emplace_back(made, made.path.substr(made.path.rfind('/') + 1));
        }
        // The folder and its files may have used the last name of the share, in which case the
        // final component has no manifest.
        if (room())
            file(manifests, component + ".manifest", static_cast<std::int64_t>(rng_.between(400, 3000)));
    }
}

// One big flat folder, with a few small ones beside it; some files are the
// WinSxS files under another name, as on Windows.
void BenchBuilder::system32(const Node& windows)
{
    const Node sys = dir(windows, "System32");
    const Node drivers = dir(sys, "drivers");
    const Node locale = dir(sys, "en-US");
    const Node config = dir(sys, "config");
    while (room()) {
        const std::uint64_t roll = rng_.below(100);
        // With no component files left, a roll below 8 falls through to the next branch and makes
        // a driver, so drivers then take 13% of the rolls instead of 5%.
        if (roll < 8 && !component_files_.empty()) {
            const std::size_t pick = rng_.below(component_files_.size());
            // Moving the chosen element to the end lets pop_back remove it without shifting the
            // rest. Removal also means that a component file is linked at most once from here.
            std::swap(component_files_[pick], component_files_.back());
            // The pair is copied, not bound by reference, because pop_back destroys the element
            // before link uses it.
            const auto [target, name] = component_files_.back();
            component_files_.pop_back();
            link(target, sys, name);
        } else if (roll < 13) {
            file(drivers, word(rng_, 3, 8) + ".sys", file_size(rng_));
        } else if (roll < 18) {
            file(locale, system_file_name(rng_) + ".mui", file_size(rng_));
        } else if (roll < 19) {
            file(config, capitalized(word(rng_, 3, 8)) + (rng_.percent(50) ? ".LOG1" : ""), file_size(rng_));
        } else {
            file(sys, system_file_name(rng_), file_size(rng_));
        }
    }
}

void BenchBuilder::applications(const Node& program_files)
{
    static const std::vector<std::string> locales = {"de", "en-GB", "en-US", "es", "fr", "it", "ja", "ko",
                                                     "nl", "pl",    "pt-BR", "ru", "sv", "tr", "zh-CN", "zh-TW"};
    while (room()) {
        const Node vendor = dir(program_files, capitalized(word(rng_, 4, 9)));
        const int apps = static_cast<int>(rng_.between(1, 3));
        for (int a = 0; a < apps && room(); ++a) {
            const Node app = dir(vendor, capitalized(word(rng_, 4, 9)) + " " + capitalized(word(rng_, 3, 8)));
            // The application's folder may have taken the last name, and "bin" is made without a
            // check of its own.
            if (!room())
                break;
            const Node bin = dir(app, "bin");
            const int binaries = static_cast<int>(rng_.between(3, 40));
            for (int i = 0; i < binaries && room(); ++i)
                file(bin, system_file_name(rng_), file_size(rng_));
            if (rng_.percent(50) && room()) {
                // Two folders are made on one look at room(), so this part can go one name past
                // its share; that name comes out of what later parts have.
                const Node paks = dir(dir(app, "resources"), "locales");
                for (const std::string& locale : locales) {
                    if (room())
                        file(paks, locale + ".pak", file_size(rng_));
                }
            }
            if (room())
                folder_tree(dir(app, rng_.percent(50) ? "lib" : "plugins"), 1, 6, source_file_name);
        }
    }
}

// Photos and videos in the order a phone takes them.
void BenchBuilder::camera_roll(const Node& pictures)
{
    const Node roll = dir(pictures, "Camera Roll");
    int day = 0;
    int second = 0;
    while (room()) {
        // The gap is added to the clock and whole days are carried over, so second stays below
        // 86400 and the hour below 24.
        second += static_cast<int>(rng_.between(3, 5000));
        day += second / 86400;
        second %= 86400;
        const int year = 2015 + day / 365;
        // A year is cut into blocks of 31 days, the last one shorter, which gives months 1 to 12.
        // The date wraps at 28 so that it exists in any month: day 400 is day 35 of 2016, so month
        // 2, date 5, while day 30 gives month 1, date 3.
        const int month = 1 + (day % 365) / 31;
        const int date = 1 + (day % 365) % 31 % 28;
        // For day 400 and second 45296 the stamp is "20160205_123456". Dates 1 to 3 come twice in
        // most blocks, so a stamp can repeat; fresh then adds a number.
        const std::string stamp = std::to_string(year) + zero_padded(month, 2) + zero_padded(date, 2) + "_" +
                                  zero_padded(second / 3600, 2) + zero_padded(second / 60 % 60, 2) +
                                  zero_padded(second % 60, 2);
        file(roll, (rng_.percent(8) ? "VID_" + stamp + ".mp4" : "IMG_" + stamp + ".jpg"), 0);
    }
}

// Year folders of event folders of camera-named photos (8.3 names: no short name).
void BenchBuilder::photo_albums(const Node& pictures)
{
    int number = 1;
    // There is no last year: folders are added until the share is used up.
    for (int year = 2008; room(); ++year) {
        const Node folder = dir(pictures, std::to_string(year));
        const int events = static_cast<int>(rng_.between(3, 12));
        for (int e = 0; e < events && room(); ++e) {
            const Node event = dir(folder, std::to_string(year) + "-" + zero_padded(static_cast<int>(rng_.between(1, 12)), 2) +
                                               "-" + zero_padded(static_cast<int>(rng_.between(1, 28)), 2) + " " +
                                               capitalized(word(rng_, 4, 9)) + " " + word(rng_, 3, 8));
            const int photos = static_cast<int>(rng_.between(5, 120));
            // The number runs on across events and years and wraps after 99999. An event takes at
            // most 120 photos, so a wrapped number cannot meet its twin in the same folder.
            for (int p = 0; p < photos && room(); ++p)
                file(event, "DSC" + zero_padded(number++ % 100000, 5) + ".JPG", 0);
        }
    }
}

void BenchBuilder::music(const Node& music)
{
    while (room()) {
        std::string artist = capitalized(word(rng_, 3, 8)) + " " + capitalized(word(rng_, 3, 9));
        if (rng_.percent(6))
            artist = rng_.pick(unicode_words()) + " " + artist;
        const Node band = dir(music, artist);
        const int albums = static_cast<int>(rng_.between(1, 6));
        for (int a = 0; a < albums && room(); ++a) {
            const Node album = dir(band, capitalized(word(rng_, 3, 9)) + " " + word(rng_, 2, 8) + " (" +
                                             std::to_string(rng_.between(1965, 2024)) + ")");
            const int tracks = static_cast<int>(rng_.between(6, 18));
            for (int t = 1; t <= tracks && room(); ++t)
                file(album, zero_padded(t, 2) + " " + capitalized(word(rng_, 3, 9)) + " " + word(rng_, 2, 9) + ".mp3",
                     0);
            // The cover comes after the tracks and is dropped if they used the last name.
            if (room())
                file(album, "cover.jpg", 0);
        }
    }
}

// A browser's disk cache: one flat folder of short hexadecimal names.
void BenchBuilder::browser_cache(const Node& local)
{
    // These six folders and the "Local" folder made by the caller are seven names spent before the
    // first look at room(). kSmallestPart, at 8, covers them; a longer fixed path may need it
    // raised.
    const Node cache = dir(dir(dir(dir(dir(dir(local, "Google"), "Chrome"), "User Data"), "Default"), "Cache"),
                           "Cache_Data");
    for (const char* name : {"index", "data_0", "data_1", "data_2", "data_3"}) {
        if (room())
            file(cache, name, file_size(rng_));
    }
    // "f_" and six digits make exactly eight characters in one case, an 8.3 name, so these files
    // get no short name and pull down the share that check measures. A repeated draw becomes
    // "f_12ab34 (2)", which is no longer 8.3.
    while (room())
        file(cache, "f_" + hex_digits(rng_, 6), file_size(rng_));
}

void BenchBuilder::node_modules(const Node& project, int nesting)
{
    // Made without a check, so callers look at room() first.
    const Node modules = dir(project, "node_modules");
    // The first level may hold up to 40 packages and nested ones up to 6, which keeps the
    // recursion from growing out of hand.
    const int packages = static_cast<int>(rng_.between(3, nesting == 0 ? 40 : 6));
    for (int p = 0; p < packages && room(); ++p) {
        std::string name = word(rng_, 3, 9);
        if (rng_.percent(30))
            name += "-" + word(rng_, 3, 7);
        const Node package = dir(modules, name);
        for (const char* meta : {"package.json", "README.md", "LICENSE"}) {
            if (room())
                file(package, meta, file_size(rng_));
        }
        if (room())
            folder_tree(dir(package, rng_.percent(50) ? "lib" : "dist"), 2, 4, source_file_name);
        // Nesting runs from 0 to 4, so at most five node_modules folders lie within one another.
        if (nesting < 4 && rng_.percent(25) && room())
            node_modules(package, nesting + 1);
    }
}

// A path of kDeepChainLevels folders, as generated code and copied trees make.
void BenchBuilder::deep_chain(const Node& parent)
{
    Node at = dir(parent, "generated");
    for (int level = 1; level <= kDeepChainLevels && room(); ++level) {
        // The new folder becomes the parent of the next, so the path gets one step longer with
        // each pass.
        at = dir(at, "level" + zero_padded(level, 2) + "_" + word(rng_, 3, 6));
        if (level % 8 == 0 && room())
            file(at, "schema_" + zero_padded(level, 2) + ".json", file_size(rng_));
    }
}

// A source repository: its .git folder, its sources, and for some, node_modules.
void BenchBuilder::repository(const Node& repos, int number)
{
    // The caller's rising number ends the name, which keeps repositories apart even when their
    // random words agree.
    const Node repo = dir(repos, word(rng_, 4, 10) + (rng_.percent(40) ? "-" + word(rng_, 3, 8) : "") + "-" +
                                     std::to_string(number));
    if (!room())
        return;
    const Node git = dir(repo, ".git");
    for (const char* meta : {"HEAD", "config", "description", "index", "packed-refs"}) {
        if (room())
            file(git, meta, file_size(rng_));
    }
    if (room()) {
        const Node objects = dir(git, "objects");
        const int fans = static_cast<int>(rng_.between(4, 40));
        for (int f = 0; f < fans && room(); ++f) {
            // Two digits here and 38 in the file name make up the 40 of a Git SHA-1 object name.
            // When a pair of digits is drawn again, fresh makes a separate folder such as "3f (2)"
            // instead of reusing the first.
            const Node fan = dir(objects, hex_digits(rng_, 2));
            const int count = static_cast<int>(rng_.between(1, 12));
            for (int o = 0; o < count && room(); ++o)
                file(fan, hex_digits(rng_, 38), file_size(rng_));
        }
    }
    for (const char* meta : {"README.md", "LICENSE", ".gitignore", "CMakeLists.txt"}) {
        if (room())
            file(repo, meta, file_size(rng_));
    }
    if (room())
        folder_tree(dir(repo, "src"), 1, 8, source_file_name);
    if (rng_.percent(50) && room())
        folder_tree(dir(repo, "tests"), 2, 6, source_file_name);
    if (rng_.percent(25) && room())
        node_modules(repo, 0);
}

void BenchBuilder::build()
{
    const Node root = tree_.root();
    // Saved before the first folder is made, since left_ falls with each name while the shares are
    // percentages of the whole.
    const int names = left_;
    const auto share = [names](int percent) { return static_cast<int>(static_cast<long long>(names) * percent / 100); };

    // These thirteen folders are made without asking for room, so fewer than thirteen names would
    // take left_ below zero.
    const Node windows = dir(root, "Windows");
    const Node program_files = dir(root, "Program Files");
    const Node program_files_x86 = dir(root, "Program Files (x86)");
    const Node program_data = dir(root, "ProgramData");
    const Node users = dir(root, "Users");
    const Node user = dir(users, "jsmith");
    const Node documents = dir(user, "Documents");
    const Node pictures = dir(user, "Pictures");
    const Node music_folder = dir(user, "Music");
    const Node appdata = dir(user, "AppData");
    const Node other = dir(users, "maria.garcia");
    const Node repos = dir(dir(user, "source"), "repos");

    // Has to run before system32, which links the files that winsxs collects in component_files_.
    part(share(10), [&] { winsxs(windows); });
    part(share(6), [&] { system32(windows); });
    part(share(8), [&] { applications(program_files); });
    part(share(4), [&] { applications(program_files_x86); });
    part(share(3), [&] { folder_tree(program_data, 0, 6, mixed_file_name); });
    // A single folder_tree may end early, so new top folders are started until this share is
    // spent.
    part(share(14), [&] {
        while (room())
            folder_tree(dir(documents, capitalized(word(rng_, 4, 10))), 1, 5, document_namer);
    });
    // The extra 1 pays for the "Camera Roll" folder itself. With 100000 names the share is 5000;
    // with 20000 it is 2001, since 5% would be just 1000. With 4000 names half of what is left is
    // the limit, roughly 1100, which still meets the quarter that check asks for.
    part(std::min<int>(std::max<int>(share(5), kCameraRollFloor + 1), left_ / 2), [&] { camera_roll(pictures); });
    part(share(4), [&] { photo_albums(pictures); });
    part(share(5), [&] { music(music_folder); });
    part(share(5), [&] { browser_cache(dir(appdata, "Local")); });
    part(share(2), [&] { folder_tree(dir(appdata, "Roaming"), 0, 6, mixed_file_name); });
    part(share(4), [&] { folder_tree(dir(other, "Documents"), 0, 6, document_namer); });
    part(share(2), [&] { folder_tree(dir(other, "Downloads"), 1, 3, mixed_file_name); });
    // One name for "generated", 40 for the levels and 5 for the files at levels 8, 16, 24, 32 and
    // 40: 1 + 40 * 9 / 8 = 46. The repositories after this part have to hit the total exactly, so
    // they look at room() before each name they make.
    part(1 + kDeepChainLevels * 9 / 8, [&] { deep_chain(repos); });
    // Whatever the parts left, to the last name.
    for (int number = 1; room(); ++number)
        repository(repos, number);
}

void BenchBuilder::check(int names) const
{
    const Stats& s = tree_.stats();
    // Compares the tree's own count, not left_, so a name that the tree counted differently from
    // the budget is noticed too.
    if (s.names != names)
        throw NtfsError("made " + std::to_string(s.names) + " names, not " + std::to_string(names));
    // Without files the division is skipped, and the resulting 0 fails the lower limit just below.
    const int percent = files_ ? dos_files_ * 100 / files_ : 0;
    if (percent < kDosFilesLowPercent || percent > kDosFilesHighPercent)
        throw NtfsError(std::to_string(percent) + "% of the files have a DOS name, not about a third");
    // Below 8000 names the demand shrinks to a quarter of them: 4000 names need a directory of
    // 1000.
    if (static_cast<int>(biggest_directory()) < std::min<int>(kCameraRollFloor, names / 4))
        throw NtfsError("no directory holds " + std::to_string(kCameraRollFloor) + " names");
}

}  // namespace

// The checks run on the finished tree, so when they throw NtfsError the names are already in it.
void build_bench_tree(Tree& tree, Rng& rng, int names)
{
    BenchBuilder builder(tree, rng, names);
    builder.build();
    builder.check(names);
}
