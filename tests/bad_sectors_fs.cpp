// A FUSE file system serving one image file, read-only, as /image, that
// answers every read overlapping a bad byte range with EIO, as a failing disk
// fails a whole request that touches a bad sector.
//
//   bad_sectors_fs IMAGE RANGES_FILE MOUNTPOINT [fuse options]
//
// RANGES_FILE holds lines "OFFSET LENGTH" (decimal bytes). Files are opened
// with direct I/O, so each read reaches this program with the caller's own
// offset and size: the page cache neither widens a bad range to whole pages
// nor serves a failed range from an earlier read.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct BadRange {
    uint64_t offset;
    uint64_t length;
};

int imageDescriptor = -1;
off_t imageSize = 0;
std::vector<BadRange> badRanges;
const char kFilePath[] = "/image";

bool TouchesBadRange(uint64_t offset, uint64_t size)
{
    for (const BadRange& range : badRanges)
        if (offset < range.offset + range.length && range.offset < offset + size) return true;
    return false;
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info*)
{
    std::memset(status, 0, sizeof *status);
    status->st_uid = getuid();
    status->st_gid = getgid();
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0555;
        status->st_nlink = 2;
    } else if (std::strcmp(path, kFilePath) == 0) {
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        status->st_size = imageSize;
    } else {
        return -ENOENT;
    }
    return 0;
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, kFilePath + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int Open(const char* path, fuse_file_info* file)
{
    if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    file->direct_io = 1;
    return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*)
{
    if (std::strcmp(path, kFilePath) != 0) return -ENOENT;
    if (offset < 0) return -EINVAL;
    if (TouchesBadRange(static_cast<uint64_t>(offset), size)) return -EIO;
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(imageDescriptor, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(done);
}

bool LoadRanges(const char* path)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    BadRange range;
    int fields;
    while ((fields = std::fscanf(file, "%" SCNu64 " %" SCNu64, &range.offset, &range.length)) == 2)
        badRanges.push_back(range);
    bool whole = fields == EOF && !std::ferror(file);
    std::fclose(file);
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s IMAGE RANGES_FILE MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    imageDescriptor = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (imageDescriptor < 0 || fstat(imageDescriptor, &status) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    imageSize = status.st_size;
    if (!LoadRanges(argv[2])) {
        std::fprintf(stderr, "%s: cannot read the ranges (lines \"OFFSET LENGTH\")\n", argv[2]);
        return 1;
    }

    fuse_operations operations{};
    operations.getattr = GetAttributes;
    operations.open = Open;
    operations.read = Read;
    operations.readdir = ReadDirectory;
    // fuse_main sees the program name, the mount point and the options.
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 3, argv + argc);
    arguments.push_back(nullptr);
    return fuse_main(static_cast<int>(arguments.size() - 1), arguments.data(), &operations, nullptr);
}
