// The module handle of the component, set by the library entry routine. Trace and
// resources read it without depending on the entry code.
#pragma once
#include <windows.h>

namespace qv {

void SetModuleHandle(HMODULE hModule) noexcept;
// The handle set at load; before that (unit tests link the code statically) the
// module that holds this code.
HMODULE ModuleHandle() noexcept;

}  // namespace qv
