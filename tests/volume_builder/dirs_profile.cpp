// The standard headers come first: libntfs-3g's support.h defines min and max as macros.
#include <algorithm>
#include <string>
#include <vector>

#include "bench_maker.h"
#include "bench_profile.h"

namespace {

// Nearly every name here is no 8.3 name, so this chance gives a third of the
// files a short name.
constexpr unsigned kDosNamePercent = 34;
// The band leaves room on both sides of kDosNamePercent for the luck of the draw. check() rounds
// down, so 38.9 still passes as 38.
constexpr int kDosFilesLowPercent = 28;
constexpr int kDosFilesHighPercent = 38;
// Of every thousand names, this many hold a word in another script.
constexpr unsigned kNonAsciiPerMille = 30;
// Of those, one in this many holds a character outside the BMP.
constexpr unsigned kOutsideBmpOneIn = 6;
// What the finished tree must show.
constexpr int kDirectoriesLowPercent = 31;
constexpr int kDirectoriesHighPercent = 36;
constexpr double kNameBytesLow = 24.0;
constexpr double kNameBytesHigh = 28.0;
constexpr int kNonAsciiLowPerMille = 25;
constexpr int kNonAsciiHighPerMille = 35;
// The level at which subfolders() returns 0, which bounds the recursion of folder_tree() even
// while names remain.
constexpr int kDeepest = 9;

// Words of several scripts, all in the BMP.
const std::vector<std::string>& bmp_words()
{
    static const std::vector<std::string> words = {
        "Müller",     "Ärzte",      "Straße",   "Café",     "Señora",   "Ångström", "Łódź",   "Čeština",
        "Москва",     "Отчёт",      "Документы", "Київ",    "Αθήνα",    "Έγγραφα",  "Ελληνικά", "שלום",
        "מסמכים",     "تقرير",      "ملفات",    "日本語",   "資料",     "写真",     "報告書", "中文目录",
        "文件夹",     "한국어",     "문서",     "हिन्दी",    "दस्तावेज़",  "ไทย",      "เอกสาร", "Tiếng Việt",
        "Türkçe",     "ქართული",    "Հայերեն",  "বাংলা",    "Ελλάδα",   "Zürich",   "naïve",  "Fête",
    };
    return words;
}

// Words with a character outside the BMP (a surrogate pair in UTF-16).
const std::vector<std::string>& outside_bmp_words()
{
    static const std::vector<std::string> words = {
        "\U0001F600", "\U0001F389 party", "\U0001D11E music", "\U00010348 gothic", "\U00020B9F", "\U0001F680 launch",
    };
    return words;
}

// The share of the files in a folder: mostly none or a few, now and then
// dozens, rarely hundreds. About two a folder, so that a third of the names
// are folders.
int files_in_folder(Rng& rng)
{
    // With both ends of between() included, the mean is 0.35 * 1.5 + 0.16 * 4.5 + 0.037 * 13.5 +
    // 0.003 * 85, or about 2.0 files. Moving a threshold shifts the share of folders that check()
    // measures.
    const std::uint64_t roll = rng.below(1000);
    if (roll < 450)
        return 0;
    if (roll < 800)
        return static_cast<int>(rng.between(1, 2));
    if (roll < 960)
        return static_cast<int>(rng.between(3, 6));
    if (roll < 997)
        return static_cast<int>(rng.between(7, 20));
    return static_cast<int>(rng.between(20, 150));
}

// Folders branch widely near the top and hardly at all near the bottom.
int subfolders(Rng& rng, int level)
{
    if (level >= kDeepest)
        return 0;
    if (level == 0)
        return static_cast<int>(rng.between(4, 10));
    if (level == 1)
        return static_cast<int>(rng.between(2, 6));
    if (level <= 3)
        return static_cast<int>(rng.between(1, 4));
    // From this level down a folder may get no subfolders, so branches end at different depths.
    if (level <= 5)
        return static_cast<int>(rng.below(4));
    return static_cast<int>(rng.below(3));
}

std::string date(Rng& rng, const char* between)
{
    // Days stop at 28 so that the date exists in every month, February included.
    return std::to_string(rng.between(2003, 2024)) + between + zero_padded(static_cast<int>(rng.between(1, 12)), 2) +
           between + zero_padded(static_cast<int>(rng.between(1, 28)), 2);
}

std::string document_file(Rng& rng)
{
    static const std::vector<std::string> stems = {
        "Quarterly report", "Budget forecast", "Meeting minutes", "Project plan", "Invoice",   "Contract",
        "Presentation",     "Notes",           "Letter to",       "Expenses",     "Timesheet", "Proposal",
        "Draft",            "Summary",         "Agenda",          "Receipt",      "Offer",     "Review"};
    static const std::vector<std::string> exts = {".docx", ".xlsx", ".pdf", ".pptx", ".txt", ".odt", ".csv", ".msg"};
    static const std::vector<std::string> tails = {"", "", " final", " v2", " (revised)", " - Copy", " draft"};
    std::string stem = rng.pick(stems);
    if (rng.percent(75))
        stem += " " + capitalized(word(rng, 4, 9));
    return stem + " " + std::to_string(rng.between(2003, 2024)) + rng.pick(tails) + rng.pick(exts);
}

std::string scan_file(Rng& rng)
{
    return (rng.percent(50) ? "Scan_" : "IMG_") + date(rng, rng.percent(50) ? "-" : "") + "_" +
           zero_padded(static_cast<int>(rng.below(240000)), 6) + (rng.percent(30) ? " page " + std::to_string(rng.between(1, 9)) : "") +
           (rng.percent(70) ? ".jpg" : ".pdf");
}

std::string data_file(Rng& rng)
{
    static const std::vector<std::string> exts = {".csv", ".json", ".xml", ".log", ".dat", ".bak", ".zip"};
    return (rng.percent(50) ? "export_" : "backup-") + word(rng, 4, 10) + (rng.percent(50) ? "_" : "-") +
           date(rng, "-") + rng.pick(exts);
}

std::string source_file(Rng& rng)
{
    static const std::vector<std::string> exts = {".c",  ".h",  ".cpp", ".hpp", ".py",  ".js",  ".ts", ".json",
                                                  ".md", ".rs", ".go",  ".java", ".txt", ".yml", ".css", ".cs"};
    std::string stem = word(rng, 5, 11) + (rng.percent(50) ? "_" : "") + capitalized(word(rng, 5, 10));
    if (rng.percent(50))
        stem += (rng.percent(50) ? "_" : "-") + word(rng, 3, 9);
    return stem + rng.pick(exts);
}

std::string folder_name(Rng& rng)
{
    switch (rng.below(5)) {
    case 0:
        return capitalized(word(rng, 5, 11)) + " " + word(rng, 5, 10) + " " + std::to_string(rng.between(1, 999));
    case 1:
        return date(rng, "-") + " " + capitalized(word(rng, 5, 11)) + " " + word(rng, 5, 10);
    case 2:
        return "Project " + capitalized(word(rng, 5, 10)) + " " + capitalized(word(rng, 4, 9));
    case 3:
        return word(rng, 5, 10) + "_" + word(rng, 5, 10) + "_" + zero_padded(static_cast<int>(rng.below(10000)), 4);
    default:
        return capitalized(word(rng, 5, 10)) + " and " + word(rng, 5, 10) + " " + word(rng, 4, 8);
    }
}

using Namer = std::string (*)(Rng&);

// Adds name tallies to the budget and file counts of BenchMaker. Nodes are made through folder()
// and add_file(), which alter the name with worldly(), create the node and pass it to counted(). A
// node made by calling dir() or file() directly would be missing from the averages in check().
class DirsBuilder : public BenchMaker {
public:
    DirsBuilder(Tree& tree, Rng& rng, int names) : BenchMaker(tree, rng, names, kDosNamePercent) {}

    void build();
    void check(int names) const;

private:
    // NAME, with a word of another script in a few names.
    std::string worldly(std::string name);
    Node folder(const Node& parent, const std::string& name);
    void add_file(const Node& parent, const std::string& name);
    void folder_tree(const Node& dir, int level, Namer namer);
    void counted(const Node& node);

    // A long long, as 100 million names of 26 bytes come to 2.6 billion, past a 32-bit int.
    long long name_bytes_ = 0;
    int names_ = 0;
    int non_ascii_ = 0;
    int outside_bmp_ = 0;
};

std::string DirsBuilder::worldly(std::string name)
{
    // Of 1000 names about 30 go on from here, and about 5 of those get a character outside the
    // BMP. check() wants at least one such name in the whole tree, so a very small tree can fail
    // by chance.
    if (rng_.below(1000) >= kNonAsciiPerMille)
        return name;
    const std::string foreign =
        rng_.below(kOutsideBmpOneIn) == 0 ? rng_.pick(outside_bmp_words()) : rng_.pick(bmp_words());
    // In place of the first word, so the name stays about as long.
    const std::size_t space = name.find(' ');
    // The first word is replaced only if it ends before the middle: "Meeting minutes Kadole
    // 2011.docx" becomes "Москва minutes Kadole 2011.docx". In "Scan_2010-03-04_001234 page 3.jpg"
    // the space is at 22 of 33 bytes; replacing there would lose the date and number, so the word
    // goes in front.
    if (space != std::string::npos && space < name.size() / 2)
        return foreign + name.substr(space);
    return foreign + " " + name;
}

void DirsBuilder::counted(const Node& node)
{
    const std::string name = node.path.substr(node.path.rfind('/') + 1);
    ++names_;
    name_bytes_ += static_cast<long long>(name.size());
    bool wide = false;
    bool outside = false;
    for (const char c : name) {
        // Plain char may be signed, which would make bytes above 0x7F negative and both
        // comparisons fail.
        const auto byte = static_cast<unsigned char>(c);
        wide = wide || byte >= 0x80;
        // In UTF-8 a byte of 0xF0 or more starts a four-byte sequence, which encodes a code point
        // from U+10000 up. Such a name counts as wide too.
        outside = outside || byte >= 0xF0;
    }
    non_ascii_ += wide ? 1 : 0;
    outside_bmp_ += outside ? 1 : 0;
}

Node DirsBuilder::folder(const Node& parent, const std::string& name)
{
    // Even a fixed name such as "Shares" can come out altered, so callers build on the returned
    // node, not on the name they passed.
    const Node node = dir(parent, worldly(name));
    counted(node);
    return node;
}

void DirsBuilder::add_file(const Node& parent, const std::string& name)
{
    counted(file(parent, worldly(name), file_size(rng_)));
}

// Nested folders, most of them holding a file or two, or nothing at all.
void DirsBuilder::folder_tree(const Node& dir, int level, Namer namer)
{
    // Files come before subfolders, and one subfolder's whole tree is finished before its next
    // sibling starts. Once room() is false the loops at each level end and the recursion unwinds.
    const int files = files_in_folder(rng_);
    for (int i = 0; i < files && room(); ++i)
        add_file(dir, namer(rng_));
    const int folders = subfolders(rng_, level);
    for (int i = 0; i < folders && room(); ++i)
        folder_tree(folder(dir, folder_name(rng_)), level + 1, namer);
}

void DirsBuilder::build()
{
    const Node root = tree_.root();
    // Read before the four folders below are made, so the shares are taken from the full number.
    const int names = left_;
    // Widened before multiplying, since 35 times 62 million already exceeds a 32-bit int. For
    // 100000 names the three shares are 35000, 25000 and 20000, leaving about a fifth for Home.
    const auto share = [names](int percent) { return static_cast<int>(static_cast<long long>(names) * percent / 100); };

    const Node shares = folder(root, "Shares");
    const Node projects = folder(root, "Projects");
    const Node archive = folder(root, "Archive");
    const Node home = folder(root, "Home");

    static const std::vector<std::string> departments = {"Finance",  "Human Resources", "Sales and Marketing",
                                                         "Legal",    "Engineering",     "Customer Service",
                                                         "Purchasing", "Facilities"};
    part(share(35), [&] {
        for (std::size_t d = 0; room(); ++d) {
            // The first eight departments go without a number; after that the running number keeps
            // siblings apart: d = 8 gives "Finance 8", d = 17 "Human Resources 17".
            const Node department = folder(shares, departments[d % departments.size()] +
                                                        (d < departments.size() ? "" : " " + std::to_string(d)));
            folder_tree(department, 0, document_file);
        }
    });
    part(share(25), [&] {
        // Projects start at level 1, so each asks for 2 to 6 subfolders instead of 4 to 10. The
        // serial number keeps their names distinct.
        for (int p = 1; room(); ++p)
            folder_tree(folder(projects, capitalized(word(rng_, 4, 9)) + "-" + word(rng_, 3, 8) + "-" +
                                             std::to_string(p)),
                        1, source_file);
    });
    part(share(20), [&] {
        for (int year = 2003; room(); ++year) {
            const Node folder_of_year = folder(archive, "Scans and exports " + std::to_string(year));
            // Odd years hold scans and even years data files, down the whole subtree, since
            // folder_tree() hands the same namer on.
            folder_tree(folder_of_year, 0, year % 2 ? scan_file : data_file);
        }
    });
    // Whatever the parts left, to the last name.
    for (int user = 1; room(); ++user) {
        const Node person = folder(home, capitalized(word(rng_, 3, 7)) + "." + capitalized(word(rng_, 4, 9)) + "." +
                                             std::to_string(user));
        folder_tree(person, 1, rng_.percent(50) ? document_file : scan_file);
    }
}

void DirsBuilder::check(int names) const
{
    const Stats& s = tree_.stats();
    if (s.names != names)
        throw NtfsError("made " + std::to_string(s.names) + " names, not " + std::to_string(names));
    // Integer division: 33400 folders among 100000 names give 33, and 36.9 percent still passes as
    // 36.
    const int folders = s.directories * 100 / names;
    if (folders < kDirectoriesLowPercent || folders > kDirectoriesHighPercent)
        throw NtfsError(std::to_string(folders) + "% of the names are folders, not a third");
    // names_ cannot be 0 here, since build() makes four top folders whatever the number asked for.
    // Bytes are those of UTF-8, so a Cyrillic letter counts as two.
    const double bytes = static_cast<double>(name_bytes_) / names_;
    if (bytes < kNameBytesLow || bytes > kNameBytesHigh)
        throw NtfsError("names average " + std::to_string(bytes) + " bytes, not about 26");
    const int non_ascii = static_cast<int>(static_cast<long long>(non_ascii_) * 1000 / names_);
    if (non_ascii < kNonAsciiLowPerMille || non_ascii > kNonAsciiHighPerMille || outside_bmp_ == 0)
        throw NtfsError(std::to_string(non_ascii) + " names in a thousand are not ASCII (" +
                        std::to_string(outside_bmp_) + " outside the BMP), not about 30");
    // With no files the share is set to 0 instead of dividing by zero, and the test below then
    // throws.
    const int dos = files_ ? dos_files_ * 100 / files_ : 0;
    if (dos < kDosFilesLowPercent || dos > kDosFilesHighPercent)
        throw NtfsError(std::to_string(dos) + "% of the files have a DOS name, not about a third");
}

}  // namespace

void build_dirs_tree(Tree& tree, Rng& rng, int names)
{
    // The figures are checked only after the whole tree is written, so a throw from check() leaves
    // the names on the volume.
    DirsBuilder builder(tree, rng, names);
    builder.build();
    builder.check(names);
}
