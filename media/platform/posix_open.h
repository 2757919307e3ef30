// Opening a file read-only on POSIX systems, as every image rawtree reads is.
#pragma once

#include <cerrno>
#include <fcntl.h>

// Reading an image leaves its access time alone, and each read skips the
// time stamp update. The kernel allows it to the file's owner and to
// privileged callers; anyone else opens as usual. -1 when it cannot be opened.
// extraFlags: O_NONBLOCK, so that a FIFO opens at once and can be refused.
inline int OpenReadOnly(const char* path, int extraFlags = 0)
{
    int descriptor = -1;
#ifdef O_NOATIME
    descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME | extraFlags);
    if (descriptor < 0 && errno == EPERM)
#endif
        descriptor = ::open(path, O_RDONLY | O_CLOEXEC | extraFlags);
    return descriptor;
}
