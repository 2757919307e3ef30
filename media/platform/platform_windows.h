// Windows only: the name conversion behind PlatformWideToAnsi, for any code
// page and conversion call, so that it can be tried with code pages and
// behaviours other than the system's. A character that the code page turns
// into a control byte is written as its escape (media/platform/visible_text.h).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

using WideToMultiByteCall = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);

size_t WideToCodePage(unsigned codePage, const uint16_t* units, size_t count, char* out, size_t limit,
                      WideToMultiByteCall convert = WideCharToMultiByte);
