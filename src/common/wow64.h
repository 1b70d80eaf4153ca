// Whether this 32-bit process runs on 64-bit Windows. IsWow64Process is looked up at run
// time (older systems lack it); the answer is asked once and kept.
#pragma once
#include <windows.h>

namespace qv {

bool RunsUnderWow64() noexcept;

// Milliseconds since system start, 64 bits wide (GetTickCount64, looked up at run time;
// GetTickCount where it is missing). Inline: every scope open asks for it.
using TickCount64Fn = ULONGLONG(WINAPI*)();
extern TickCount64Fn g_pfnTickCount64;
ULONGLONG WINAPI TickCountFallback() noexcept;
inline ULONGLONG TickCount64() noexcept { return g_pfnTickCount64 ? g_pfnTickCount64() : TickCountFallback(); }

}  // namespace qv
