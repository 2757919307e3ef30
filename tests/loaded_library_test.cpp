// A form's library loaded at its first image: a library that is not there,
// or that lacks a function, fails that image's open with one line on
// standard error, every time, and a library found gives functions that work.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "media/platform/loaded_library.h"

namespace {

// Each table type is loaded once for the process, so each case has its own.
struct Absent {
    int (*call)() = nullptr;
};
struct Lacking {
    int (*call)() = nullptr;
};
struct Present {
    decltype(&std::strlen) length = nullptr;
};

bool FindAbsent(void* library, Absent& table) { return FindFunction(library, "rawtree_absent", table.call); }
bool FindLacking(void* library, Lacking& table) { return FindFunction(library, "rawtree_absent", table.call); }
bool FindPresent(void* library, Present& table) { return FindFunction(library, "strlen", table.length); }

template <class Functions>
std::string LoadFailure(const char* soname, bool (*find)(void*, Functions&))
{
    testing::internal::CaptureStderr();
    int error = 0;
    const Functions* table = LoadFormLibrary(soname, find, "libtest", "the test image", "/images/a\nb.img", error);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(error, ENOSYS);
    return said;
}

TEST(LoadedLibrary, ALibraryThatIsNotThereFailsEachOpenWithOneLine)
{
    const std::string prefix = "rawtree: cannot load libtest to read the test image /images/a\\x0ab.img: ";
    for (int open = 0; open < 2; ++open) {
        const std::string said = LoadFailure("librawtree-absent.so.0", FindAbsent);
        EXPECT_EQ(said.rfind(prefix, 0), 0u) << said;
        EXPECT_NE(said.find("librawtree-absent.so.0"), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
    }
}

TEST(LoadedLibrary, ALibraryLackingAFunctionFailsEachOpenWithOneLine)
{
    for (int open = 0; open < 2; ++open)
        EXPECT_EQ(LoadFailure("libc.so.6", FindLacking),
                  "rawtree: cannot load libtest to read the test image /images/a\\x0ab.img: libc.so.6 lacks a function "
                  "rawtree calls\n");
}

TEST(LoadedLibrary, TheFunctionsFoundAreTheLibrarys)
{
    std::string why;
    const Present* table = LoadLibraryOnce("libc.so.6", FindPresent, why);
    ASSERT_NE(table, nullptr) << why;
    EXPECT_EQ(table->length("seven c"), 7u);
    EXPECT_EQ(LoadLibraryOnce("libc.so.6", FindPresent, why), table);
}

}  // namespace
