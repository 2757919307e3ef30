// Runs one command with its input and output on /dev/null and prints
//   WALL_NANOSECONDS MAX_RSS_KIB EXIT_STATUS [CPU_NANOSECONDS]
// on one line. The wall time spans fork to reaping; the peak memory and the
// CPU time (user and system, summed over the child's threads) are the
// child's own, from wait4, so the timer adds nothing to either.
//
//   timed_run [-C DIR] [--cpu] COMMAND [ARG...]
//
// -C DIR runs the command in DIR (rawtree opens its volume there); --cpu adds
// the CPU time.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

long long Nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    const char* directory = nullptr;
    bool cpu = false;
    if (argc > 2 && std::strcmp(argv[1], "-C") == 0) {
        directory = argv[2];
        first = 3;
    }
    if (first < argc && std::strcmp(argv[first], "--cpu") == 0) {
        cpu = true;
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: timed_run [-C DIR] [--cpu] COMMAND [ARG...]\n");
        return 2;
    }

    const long long start = Nanoseconds();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("timed_run: fork");
        return 2;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        if (directory != nullptr && chdir(directory) != 0) _exit(126);
        execvp(argv[first], argv + first);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("timed_run: wait4");
            return 2;
        }
    }
    const long long elapsed = Nanoseconds() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %ld %d", elapsed, usage.ru_maxrss, code);
    auto ns = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL; };
    if (cpu) std::printf(" %lld", ns(usage.ru_utime) + ns(usage.ru_stime));
    std::printf("\n");
    return 0;
}
