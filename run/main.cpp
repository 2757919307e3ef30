#include <cerrno>
#include <cstdio>

#include "run/driver.h"
#include "media/platform/platform.h"
#include "media/volume.h"

int main()
{
    RunSettings settings;
    // Progress goes to a terminal only. The catch-all line reports the last
    // error code, which this question must leave as it was.
    const int lastError = errno;
    if (PlatformIsTerminal(stderr)) settings.progress = stderr;
    errno = lastError;

    // Whole lines at once on a terminal; large writes into a pipe or file.
    if (PlatformIsTerminal(stdout))
        std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    return RunRawtree(VOLUME_PATH, stdout, nullptr, settings);
}
