// A library that does nothing but import one function of each library the component
// imports: what loading and unloading such a module costs before any code of its own.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wincrypt.h>

extern "C" __declspec(dllexport) void* EmptyModuleImports() {
    static void* const imports[] = {
        reinterpret_cast<void*>(&::RegCloseKey),    reinterpret_cast<void*>(&::CryptProtectData),
        reinterpret_cast<void*>(&::DeleteObject),   reinterpret_cast<void*>(&::CloseHandle),
        reinterpret_cast<void*>(&::CoInitializeEx), reinterpret_cast<void*>(&::SysFreeString),
        reinterpret_cast<void*>(&::ShellExecuteW),  reinterpret_cast<void*>(&::PathFileExistsW),
        reinterpret_cast<void*>(&::MessageBoxW),
    };
    return const_cast<void**>(imports);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
