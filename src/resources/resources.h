// Where the component's dialogs, bitmaps, icons and strings come from.
#pragma once
#include <windows.h>
#include <string>

namespace qv {

// The attach and detach steps of the library entry routine.
void AttachResourceModule(HMODULE hModule) noexcept;
void DetachResourceModule() noexcept;

// The language resource library chosen at load, or the module itself.
HINSTANCE ResourceInstance() noexcept;
// A string of the component's resources; empty when found nowhere.
std::wstring LoadResourceString(UINT id);
// LoadResourceString with the product placeholders replaced by branding words.
std::wstring LoadExpandedString(UINT id);

}  // namespace qv
