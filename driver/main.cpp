#include <cstdio>

#include "driver/driver.h"
#include "driver/platform.h"
#include "driver/volume.h"

int main()
{
    // Whole lines at once on a terminal; large writes into a pipe or file.
    if (PlatformIsTerminal(stdout))
        std::setvbuf(stdout, nullptr, _IOLBF, 4096);
    else
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
    return RunRawtree(VOLUME_PATH, stdout);
}
