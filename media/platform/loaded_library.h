// A form's library loaded at the first image of its form, not linked: linked,
// the image libraries and what they bring stay resident in every run, images
// or not (libewf, libvmdk, libvhdi, libqcow and libbfio about 1 MiB; afflib
// 6.5 MiB). Each form keeps a table of the library's functions, typed from
// its headers.
#pragma once

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "media/platform/platform.h"
#include "media/platform/visible_text.h"

template <typename Function>
bool FindFunction(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(PlatformLibraryFunction(library, name));
    return function != nullptr;
}

// The table that find fills from the library called soname, loaded once and
// kept to the end; nullptr, with why, when it cannot be loaded or lacks a
// function. Loaded on its own (each library keeps the helper libraries built
// into it to itself), so no form's library serves another's calls.
template <class Functions>
const Functions* LoadLibraryOnce(const char* soname, bool (*find)(void* library, Functions& table), std::string& why)
{
    // Process-wide on purpose: a library is loaded once and never unloaded
    // (its own globals live to the end), so its table is the process's too.
    // Written once under call_once, read only after.
    static std::once_flag once;
    static Functions loaded;
    static bool found = false;
    static std::string failure;
    std::call_once(once, [&] {
        void* library = PlatformLoadLibrary(soname, failure);
        if (library == nullptr) return;
        Functions table;
        if (find(library, table)) {
            loaded = table;
            found = true;
        } else {
            failure = std::string(soname) + " lacks a function rawtree calls";
        }
    });
    if (!found) {
        why = failure;
        return nullptr;
    }
    return &loaded;
}

// LoadLibraryOnce for the image at path, which is what (say "a VMDK image");
// nullptr after saying on standard error why the library (its name, say
// "libvmdk") cannot be loaded, error set.
template <class Functions>
const Functions* LoadFormLibrary(const char* soname, bool (*find)(void* library, Functions& table), const char* name,
                                 const char* what, const std::string& path, int& error)
{
    std::string why;
    const Functions* table = LoadLibraryOnce(soname, find, why);
    if (table == nullptr) {
        error = ENOSYS;
        std::fprintf(stderr, "rawtree: cannot load %s to read %s %s: %s\n", name, what, VisibleText(path).c_str(),
                     VisibleText(why).c_str());
    }
    return table;
}

// A form's table of functions is written once, as a list macro of (member,
// symbol) pairs: these make its members and look them all up.
#define RAWTREE_FUNCTION_MEMBER(member, symbol) decltype(&symbol) member = nullptr;
#define RAWTREE_FIND_FUNCTION(member, symbol) FindFunction(library, #symbol, table.member) &&
