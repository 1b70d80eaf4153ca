// Calls into code outside the component (the credential manager's server, the
// fingerprint service's libraries) that may raise a structured exception: an
// access violation or RaiseException in there must become a failure of that one call,
// never the end of the host. catch (...) does not see such exceptions in this build
// (no __try with MinGW i686), so the containment is a frame of our own.
#pragma once
#include <windows.h>

#include <comdef.h>
#include <utility>

namespace qv {

// Returns what call() returns. A structured exception raised inside it is contained and
// thrown as a _com_error instead (see the implementation for the code it carries), with
// the call's name in the trace. call() must be a thin forwarder to the outside function:
// nothing of ours with a destructor may live between this frame and the outside code.
// NOTE: pass-through for now; the containment frame replaces it.
template <class Call>
decltype(auto) CallOutside(const char* pszCallName, Call&& call) {
    (void)pszCallName;
    return std::forward<Call>(call)();
}

}  // namespace qv
