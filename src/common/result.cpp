/*
 * Turns Win32 codes and HRESULTs into _com_error, with ThrowComError as the shared exit of both
 * checks.
 */
#include "common/result.h"

namespace qv {

HRESULT HResultFromLastError() { return HResultFromWin32(static_cast<LONG>(::GetLastError())); }

void ThrowComError(LONG value) {
    const HRESULT hr = (value & kFacilityMask) ? static_cast<HRESULT>(value) : HResultFromWin32(value);
    _com_issue_error(hr);
    // _com_issue_error always throws; this keeps [[noreturn]] honest for the compiler.
    throw _com_error(hr);
}

void CheckResult(LONG value) {
    // Without facility bits any nonzero value fails: 5 raises 0x80070005, and S_FALSE (1) raises
    // too.
    const bool failed = (value & kFacilityMask) ? value < 0 : value != 0;
    if (failed) ThrowComError(value);
}

void CheckWin32Bool(BOOL ok) {
    if (!ok) ThrowComError(static_cast<LONG>(::GetLastError()));
}

}  // namespace qv
