/*
 * Serves strings from the module that holds this code; attaching changes nothing.
 */
#include "resources/resources.h"

#include "common/module.h"

namespace qv {

void AttachResourceModule(HMODULE) noexcept {}
void DetachResourceModule() noexcept {}

HINSTANCE ResourceInstance() noexcept { return ModuleHandle(); }

std::wstring LoadResourceString(UINT id) {
    const wchar_t* text = nullptr;
    // Buffer size 0 makes LoadStringW return a pointer into the resource itself, which is not
    // null-terminated, hence the length.
    int length = ::LoadStringW(ResourceInstance(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
}

std::wstring LoadExpandedString(UINT id) { return LoadResourceString(id); }

}  // namespace qv
