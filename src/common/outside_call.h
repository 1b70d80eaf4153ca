// Calls into code outside the component (the credential manager's server, the
// fingerprint service's libraries) that may raise a structured exception: an
// access violation or RaiseException in there must become a failure of that one call,
// never the end of the host. catch (...) does not see such exceptions in this build
// (no __try with MinGW i686), so the containment is a frame of our own: a handler
// registered in the thread's exception chain (fs:0) that unwinds the chain back to
// itself and returns to the caller with a jump, skipping the outside code's frames.
#pragma once
#include <windows.h>

#include <comdef.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "common/handle.h"

namespace qv {

// The failure a contained exception is reported as: its code when that reads as a
// failure HRESULT (top bit set: 0xC0000005, 0xE0515343), else E_UNEXPECTED (a code with
// the top bit clear would read as success).
constexpr HRESULT ContainedExceptionResult(DWORD dwCode) noexcept {
    return (dwCode & 0x80000000u) != 0 ? static_cast<HRESULT>(dwCode) : E_UNEXPECTED;
}

namespace outside_detail {
using Thunk = void (*)(void* pContext);
// Runs thunk(pContext) inside the containment frame. A structured exception inside
// traces one line (the call's name, the code, the address) and raises _com_error with
// ContainedExceptionResult of the code; a C++ exception passes as itself.
void RunContained(const char* pszCallName, Thunk thunk, void* pContext);
}  // namespace outside_detail

// Returns what call() returns (void, or a trivially copyable value: HRESULT, BOOL,
// a pointer). A structured exception raised inside it is contained: the thread's
// exception chain and stack are as they were before the call, the trace has one line
// "<pszCallName> raised exception 0x<code> at <address>" (scope "CallOutside()"), and
// _com_error with ContainedExceptionResult(code) is thrown instead; a C++ exception
// thrown inside reaches the caller as itself. The thread's last error is the one the
// outside code left, on both paths. Nests, and is independent per thread.
//
// call() must be a thin forwarder to the outside function: the frames between this one
// and the exception are skipped without running destructors, so nothing of ours with a
// destructor (an owner, a lock, a trace scope) may live there. Locks the outside code
// held when it raised stay held: that is the outside code's fault, not contained.
template <class Call>
decltype(auto) CallOutside(const char* pszCallName, Call&& call) {
    using Fn = std::remove_reference_t<Call>;
    using Result = decltype(std::declval<Fn&>()());
    static_assert(!std::is_reference_v<Result>, "an outside call returns a value");
    if constexpr (std::is_void_v<Result>) {
        struct Slot {
            Fn* pCall;
        } slot{std::addressof(call)};
        outside_detail::RunContained(pszCallName, [](void* p) { (*static_cast<Slot*>(p)->pCall)(); }, &slot);
    } else {
        static_assert(std::is_trivially_copyable_v<Result> && std::is_default_constructible_v<Result>,
                      "the result outlives a skipped frame only as plain bytes");
        struct Slot {
            Fn* pCall;
            std::remove_cv_t<Result> result;
        } slot{std::addressof(call), {}};
        outside_detail::RunContained(
            pszCallName,
            [](void* p) {
                auto* s = static_cast<Slot*>(p);
                s->result = (*s->pCall)();
            },
            &slot);
        return static_cast<Result>(slot.result);
    }
}

// An outside call that returns an HRESULT, with a contained exception as its failure
// instead of a throw (the code as above); C++ exceptions still pass as themselves.
template <class Call>
HRESULT CallOutsideForResult(const char* pszCallName, Call&& call) {
    static_assert(std::is_same_v<decltype(call()), HRESULT>, "the outside call returns an HRESULT");
    try {
        return CallOutside(pszCallName, std::forward<Call>(call));
    } catch (const _com_error& e) {
        return e.Error();
    }
}

// One reference to an interface of an outside COM server: its Release runs contained (a
// server's destructor may raise too); a contained Release is traced and otherwise
// ignored, as an owner's close cannot fail.
namespace close_fn {
void OutsideComRelease(IUnknown* p) noexcept;
template <class I>
inline void OutsideRelease(I* p) noexcept {
    OutsideComRelease(p);
}
}  // namespace close_fn
template <class I>
using unique_outside_ptr = unique_any<I*, close_fn::OutsideRelease<I>>;

}  // namespace qv
