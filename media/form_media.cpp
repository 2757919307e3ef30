#include "media/form_media.h"
#include "media/platform/visible_text.h"

#include <cstdio>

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
    if (name == "." || name == "..") return {};
    return name;
}
