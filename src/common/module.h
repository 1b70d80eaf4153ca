// The module handle of the component, set by the library entry routine. Trace and
// resources read it without depending on the entry code.
#pragma once
#include <windows.h>

namespace qv {

void SetModuleHandle(HMODULE hModule) noexcept;
// The handle set at load; before that (unit tests link the code statically) the
// module that holds this code.
HMODULE ModuleHandle() noexcept;

// What the entry routine tells the code that must not wait in it. While the calling
// thread runs the entry routine (attach, or detach and the static destructors after it)
// it holds the loader lock: waiting there for another process stops the host's loading.
// Once the process exits, the system has ended the other threads wherever they were, so
// a lock one of them held is never released.
void EnterLoaderCall() noexcept;
void LeaveLoaderCall() noexcept;
bool InLoaderCall() noexcept;  // on the calling thread
void SetProcessExiting() noexcept;
bool ProcessExiting() noexcept;
// Neither: a wait for another process is allowed.
inline bool MayWait() noexcept { return !ProcessExiting() && !InLoaderCall(); }

}  // namespace qv
