// Result codes and error conversion: every failure inside the component travels as
// _com_error and becomes an HRESULT at one boundary guard (guard.h).
#pragma once
#include <windows.h>
#include <comdef.h>

namespace qv {

// 0x8007xxxx for a positive Win32 code (low 16 bits kept); 0 and negative values
// (HRESULTs) pass unchanged. A function, so its argument is evaluated once.
constexpr HRESULT HResultFromWin32(LONG code) noexcept {
    return code <= 0 ? static_cast<HRESULT>(code)
                     : static_cast<HRESULT>((static_cast<ULONG>(code) & 0xFFFFu) | 0x80070000u);
}

// HRESULT_FROM_WIN32(GetLastError()) of the calling thread.
HRESULT HResultFromLastError();

// Never returns: raises _com_error with the value itself when it carries facility bits,
// else with HRESULT_FROM_WIN32 of it.
[[noreturn]] void ThrowComError(LONG value);

// For a value that is an HRESULT (facility bits set: failure is bit 31) or a Win32 code
// (failure is anything but 0). Raises through ThrowComError on failure.
void CheckResult(LONG value);

// Raises with GetLastError when the BOOL of a Win32 call is false.
void CheckWin32Bool(BOOL ok);

constexpr LONG kFacilityMask = 0x1FFF0000;

}  // namespace qv
