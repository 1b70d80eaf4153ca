// A stand-in of a provider's library for the provider repair: DllRegisterServer counts
// its calls in the environment variable QV_COUNT_<file name without extension>, which
// outlives the library's unloading and is read by the test in the same process. Then, as
// QV_FAULT_<the same name> says, it returns E_FAIL ("fail"), raises a structured exception
// ("raise") or writes through a null pointer ("access").
#include <windows.h>

#include <string>

namespace {
HMODULE g_module = nullptr;
constexpr DWORD kRaisedCode = 0xE0515052;
// Null, read at run time, so the compiler cannot see the fault coming.
void* volatile g_nowhere = nullptr;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer() {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(g_module, path, MAX_PATH);
    std::wstring name(path);
    name = name.substr(name.find_last_of(L'\\') + 1);
    name = name.substr(0, name.find_last_of(L'.'));
    const std::wstring counter = L"QV_COUNT_" + name;
    wchar_t value[32] = L"0";
    ::GetEnvironmentVariableW(counter.c_str(), value, 32);
    ::SetEnvironmentVariableW(counter.c_str(), std::to_wstring(_wtoi(value) + 1).c_str());
    wchar_t fault[16] = L"";
    ::GetEnvironmentVariableW((L"QV_FAULT_" + name).c_str(), fault, 16);
    const std::wstring how = fault;
    if (how == L"fail") return E_FAIL;
    if (how == L"raise") ::RaiseException(kRaisedCode, 0, 0, nullptr);
    if (how == L"access") *static_cast<volatile int*>(g_nowhere) = 1;
    return S_OK;
}
