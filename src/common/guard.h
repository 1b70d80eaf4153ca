// The one exception guard of the component: every export and interface operation runs
// its work through RunGuarded, so no exception crosses a boundary.
#pragma once
#include <windows.h>
#include <type_traits>
#include "trace/trace.h"

namespace qv {

// Turns the exception being handled into the HRESULT of the boundary: a _com_error gives
// its code, an HRESULT thrown as a plain value gives that value, anything else
// E_UNEXPECTED. Call only from inside a catch block.
HRESULT HResultFromCurrentException() noexcept;

// Runs work (returning an HRESULT, or void for S_OK) inside the guard, then logs the
// result with an empty text through the operation's scope.
template <class Work>
HRESULT RunGuarded(const QVTraceNS::CTraceScope& scope, Work&& work) noexcept {
    HRESULT hr = S_OK;
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
        } else {
            hr = work();
        }
    } catch (...) {
        hr = HResultFromCurrentException();
    }
    try {
        QVTraceNS::TraceResult(scope, "", hr);
    } catch (...) {
        // The trace may run out of memory; the operation's result stands.
    }
    return hr;
}

}  // namespace qv
