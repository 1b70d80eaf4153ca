// The one exception guard of the component. Every export, interface operation and
// window procedure runs its work through Guarded, so no exception crosses a boundary.
// What a boundary traces and how it reads a failure code thrown as a plain value are
// declared in its GuardPolicy, not decided inside the work.
#pragma once
#include <windows.h>
#include <type_traits>
#include <utility>
#include "trace/trace.h"

namespace qv {

// A failure code thrown as a plain value (HRESULT or int): kept as the result where a
// caller raises its failures that way on purpose, or E_UNEXPECTED where any such throw
// is a fault of the thrower (the back-end chain).
enum class ThrownCodes { Kept, Unexpected };

struct GuardPolicy {
    // The scope whose result line ("E" or "U" record) the boundary writes; null: none.
    const QVTraceNS::CTraceScope* pResultScope = nullptr;
    ThrownCodes thrownCodes = ThrownCodes::Kept;
};

// No result line: the operation has no trace scope, or writes its own lines.
constexpr GuardPolicy kNoResultLine{};
// The result logged with an empty text through the operation's scope.
constexpr GuardPolicy ResultLine(const QVTraceNS::CTraceScope& scope,
                                 ThrownCodes thrownCodes = ThrownCodes::Kept) noexcept {
    return GuardPolicy{&scope, thrownCodes};
}

// What work returns when some of its results must not be logged although the boundary
// has a result line (an argument rejected after the trace said why): an HRESULT converts
// to a logged result, Unlogged() makes the other kind.
struct OperationResult {
    OperationResult(HRESULT hrResult) noexcept : hr(hrResult) {}  // NOLINT: converts on purpose
    static OperationResult Unlogged(HRESULT hrResult) noexcept {
        OperationResult result(hrResult);
        result.logged = false;
        return result;
    }
    HRESULT hr;
    bool logged = true;
};

// Turns the exception being handled into the HRESULT of the boundary: a _com_error gives
// its code, a plain HRESULT or int as the policy says, anything else E_UNEXPECTED.
// Call only from inside a catch block.
HRESULT HResultFromCurrentException(ThrownCodes thrownCodes = ThrownCodes::Kept) noexcept;

// The rule of window and dialog procedures, which end their dialog with the failure for
// the operation that ran it: as above, but an allocation failure is E_OUTOFMEMORY, so
// the caller can tell a machine short of memory from a fault of ours.
HRESULT HResultFromWindowException() noexcept;

// Runs work (returning HRESULT, OperationResult, or void for S_OK) inside the guard and
// logs the result as the policy says.
template <class Work>
HRESULT Guarded(const GuardPolicy& policy, Work&& work) noexcept {
    using Result = decltype(work());
    HRESULT hr = S_OK;
    bool logged = policy.pResultScope != nullptr;
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
        } else if constexpr (std::is_same_v<Result, OperationResult>) {
            const OperationResult result = work();
            hr = result.hr;
            logged = logged && result.logged;
        } else {
            hr = work();
        }
    } catch (...) {
        hr = HResultFromCurrentException(policy.thrownCodes);
    }
    if (logged) QVTraceNS::TraceResult(*policy.pResultScope, "", hr);
    return hr;
}

}  // namespace qv
