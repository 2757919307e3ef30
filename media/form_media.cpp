#include "media/form_media.h"
#include "media/platform/visible_text.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "media/platform/platform.h"

void SayForm(const char* path, const std::string& form, uint64_t bytes)
{
    std::fprintf(stderr, "rawtree: %s is %s of %s bytes\n", path, VisibleText(form).c_str(), GroupedNumber(bytes).c_str());
}

std::string NameAsWritten(const std::string& written)
{
    const size_t slash = written.find_last_of("/\\");
    std::string name = slash == std::string::npos ? written : written.substr(slash + 1);
    // A drive prefix ("C:parent.vhd") names no folder beside the image either.
    const size_t colon = name.find_last_of(':');
    if (colon != std::string::npos) name = name.substr(colon + 1);
    // These would name a folder; OpenLibyalChain stops with an error on an empty name.
    if (name == "." || name == "..") return {};
    return name;
}

std::string CompanionProblem(const std::string& path, const std::string& what)
{
    switch (PlatformKindOf(path.c_str())) {
    case PlatformFileKind::Missing: return "is missing";
    case PlatformFileKind::Directory: return "is a directory";
    case PlatformFileKind::FifoOrSocket: return "is a FIFO or a socket, which cannot be read at offsets";
    case PlatformFileKind::CharacterDevice: return "is a character device, which is no image's file";
    case PlatformFileKind::Regular:
    case PlatformFileKind::BlockDevice: break;
    }
    const std::string target = PlatformLinkTarget(path.c_str());
    if (target.empty()) return {};
    const std::string folder = PlatformResolvedPath(PlatformPathBeside(path, ".").c_str());
    if (PlatformResolvedPath(PlatformPathBeside(target, ".").c_str()) == folder) return {};
    // Process-wide on purpose: a file is named once a run, however many
    // readers or images reach it.
    static std::mutex lock;
    static std::set<std::string> said;
    const std::lock_guard<std::mutex> held(lock);
    if (said.insert(path).second)
        std::fprintf(stderr, "rawtree: %s, %s, is a link to %s, outside its folder; it is read from there\n",
                     VisibleText(what).c_str(), VisibleText(path).c_str(), VisibleText(target).c_str());
    return {};
}

namespace {

// Process-wide on purpose: the budget is for every image open at once.
std::atomic<uint64_t> tableBytesTaken{0};

}  // namespace

bool TakeTableBytes(uint64_t bytes)
{
    uint64_t taken = tableBytesTaken.load();
    do {
        if (bytes > kTableBudgetBytes - taken) return false;
    } while (!tableBytesTaken.compare_exchange_weak(taken, taken + bytes));
    return true;
}

void GiveTableBytes(uint64_t bytes) { tableBytesTaken -= bytes; }

std::string SizeInWords(uint64_t bytes)
{
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return GroupedNumber(bytes / kMiB) + " MiB";
    return GroupedNumber(bytes) + " bytes";
}
