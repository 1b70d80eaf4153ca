// Where the start-up code of a 32-bit DLL of ours registers the DLL's unwind tables.
//
// MinGW's crtbegin asks GetModuleHandleA whether the process has loaded MinGW's shared
// libgcc (libgcc_s_dw2-1.dll) and, if so, registers the tables with that DLL's unwinder
// instead of the static one linked into our DLL. Our throws unwind with the static one,
// which then knows none of our frames: the first exception inside the DLL ended in
// std::terminate in any host linked with MinGW's shared runtime, or that loaded a plug-in
// built that way before us.
//
// The DLLs are linked with --wrap=_imp__GetModuleHandleA@4 (see qv_dll_runtime in
// src/CMakeLists.txt): every call through the DLL's import of GetModuleHandleA comes here.
// The shared libgcc's name gets "not loaded", so the tables always go to our own
// unwinder; every other name goes to the system as it is.
#include <windows.h>

extern "C" {

// The import's slot as the linker names it for the wrapped callers: the system's function.
extern HMODULE(WINAPI* const QvSystemGetModuleHandleA)(LPCSTR) __asm__("___real__imp__GetModuleHandleA@4");

}  // extern "C"

namespace {

// The name crtbegin asks for, compared as the loader compares module names (ASCII case).
bool IsSharedLibgcc(LPCSTR name) noexcept {
    static constexpr char kName[] = "libgcc_s_dw2-1.dll";
    if (!name) return false;
    for (size_t i = 0;; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
        if (c == '\0') return true;
    }
}

HMODULE WINAPI OwnUnwinderGetModuleHandleA(LPCSTR name) {
    if (IsSharedLibgcc(name)) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);  // what the system says of a module not loaded
        return nullptr;
    }
    return QvSystemGetModuleHandleA(name);
}

}  // namespace

extern "C" {

// The slot the wrapped callers call through.
extern HMODULE(WINAPI* const QvWrappedGetModuleHandleA)(LPCSTR) __asm__("___wrap__imp__GetModuleHandleA@4");
HMODULE(WINAPI* const QvWrappedGetModuleHandleA)(LPCSTR) = OwnUnwinderGetModuleHandleA;

}  // extern "C"
