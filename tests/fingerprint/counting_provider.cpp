// A stand-in of a provider's library for the provider repair: DllRegisterServer counts
// its calls in the environment variable QV_COUNT_<file name without extension>, which
// outlives the library's unloading and is read by the test in the same process.
#include <windows.h>

#include <string>

namespace {
HMODULE g_module = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(g_module, path, MAX_PATH);
    std::wstring name(path);
    name = name.substr(name.find_last_of(L'\\') + 1);
    name = L"QV_COUNT_" + name.substr(0, name.find_last_of(L'.'));
    wchar_t value[32] = L"0";
    ::GetEnvironmentVariableW(name.c_str(), value, 32);
    ::SetEnvironmentVariableW(name.c_str(), std::to_wstring(_wtoi(value) + 1).c_str());
    return S_OK;
}
