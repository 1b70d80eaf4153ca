// The one exception guard of the component: every export and interface operation runs
// its work through RunGuarded, so no exception crosses a boundary.
#pragma once
#include <windows.h>
#include <type_traits>
#include <utility>
#include "trace/trace.h"

namespace qv {

// Turns the exception being handled into the HRESULT of the boundary: a _com_error gives
// its code, an HRESULT thrown as a plain value gives that value, anything else
// E_UNEXPECTED. Call only from inside a catch block.
HRESULT HResultFromCurrentException() noexcept;

// Runs work (returning an HRESULT, or void for S_OK) inside the guard.
template <class Work>
HRESULT CallGuarded(Work&& work) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            return S_OK;
        } else {
            return work();
        }
    } catch (...) {
        return HResultFromCurrentException();
    }
}

// CallGuarded, then logs the result with an empty text through the operation's scope:
// the boundary of every traced operation.
template <class Work>
HRESULT RunGuarded(const QVTraceNS::CTraceScope& scope, Work&& work) noexcept {
    const HRESULT hr = CallGuarded(std::forward<Work>(work));
    try {
        QVTraceNS::TraceResult(scope, "", hr);
    } catch (...) {
        // The trace may run out of memory; the operation's result stands.
    }
    return hr;
}

}  // namespace qv
