// The server's exports: class objects, unloading and registration.
//
// Registration goes to HKEY_LOCAL_MACHINE\Software\Classes in the 32-bit view: the
// stand-in is a 32-bit DLL, and COM (Wine's at least) looks for in-process servers
// there, not under HKEY_CURRENT_USER.
#include <windows.h>

#include <string>

#include "common/handle.h"
#include "credman/credman_service.h"
#include "objects.h"
#include "state.h"

namespace {

// Given to each create and open call and to RegDeleteKeyExW, so registering and unregistering
// reach the same keys on 64-bit Windows. Dropped from one of them, keys could be written in one
// view and looked for in the other.
constexpr REGSAM kView = KEY_WOW64_32KEY;
constexpr wchar_t kClassesClsid[] = L"Software\\Classes\\CLSID";

struct ClassEntry {
    const CLSID* clsid;
    const wchar_t* description;
};
const ClassEntry kClasses[] = {
    {&qv::CLSID_UserAuthenticator, L"QVStoreMan credential manager stand-in: authenticator"},
    {&qv::CLSID_UserVerifier, L"QVStoreMan credential manager stand-in: verifier"},
};

// The braced text of a GUID is 38 characters, 39 with its null, so the buffer of 40 holds it.
std::wstring GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, 40);
    return text;
}

// The module is looked up by the address of this function, which gives the DLL and not the program
// that loaded it. The reference count stays unchanged, so there is nothing to free. An empty
// result means the path could not be read.
std::wstring ModulePath() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ModulePath), &self);
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A cut path returns the full buffer size, so only a smaller length is a whole path. With
        // 260 characters, a length of 259 fits beside its null; 260 means cut, and the next try
        // has 520.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

LONG SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the null: "Apartment" has 9 characters and is stored as 20
    // bytes.
    return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG CreateKey(HKEY parent, const std::wstring& path, qv::unique_hkey& key) {
    return ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_WRITE | kView, nullptr, key.put(), nullptr);
}

// Each step runs only if the one before succeeded, and the first error is returned; keys already
// written stay. Existing keys are opened and their values replaced, so registering again is fine.
LONG RegisterClass(const ClassEntry& entry, const std::wstring& modulePath) {
    const std::wstring classPath = std::wstring(kClassesClsid) + L"\\" + GuidText(*entry.clsid);
    qv::unique_hkey classKey, serverKey;
    LONG rc = CreateKey(HKEY_LOCAL_MACHINE, classPath, classKey);
    if (rc == ERROR_SUCCESS) rc = SetText(classKey.get(), nullptr, entry.description);
    if (rc == ERROR_SUCCESS) rc = CreateKey(classKey.get(), L"InprocServer32", serverKey);
    if (rc == ERROR_SUCCESS) rc = SetText(serverKey.get(), nullptr, modulePath);
    if (rc == ERROR_SUCCESS) rc = SetText(serverKey.get(), L"ThreadingModel", L"Apartment");
    return rc;
}

LONG UnregisterClass(const ClassEntry& entry) {
    qv::unique_hkey classes;
    LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassesClsid, 0, KEY_ALL_ACCESS | kView, classes.put());
    // Without the parent key there is nothing to remove, which counts as success.
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const std::wstring name = GuidText(*entry.clsid);
    rc = ::RegDeleteTreeW(classes.get(), name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    // Some versions leave the named key itself behind.
    rc = ::RegDeleteKeyExW(classes.get(), name.c_str(), kView, 0);
    // The tree deletion may already have removed the key, so not finding it here is the expected
    // end.
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID lpReserved) {
    // Unloaded, not the process ending: COM unloads the stand-in once DllCanUnloadNow
    // says no object is left, and loads it afresh for the next one.
    if (dwReason == DLL_PROCESS_DETACH && !lpReserved) qvsi::State::FreeAtUnload();
    return TRUE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = qvsi::FactoryOf(rclsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    // The factory comes without a reference of its own; QueryInterface adds the caller's, or fails
    // for an interface it lacks.
    return factory->QueryInterface(riid, ppv);
}

// A server lock keeps the DLL loaded even with no object alive.
HRESULT WINAPI DllCanUnloadNow() { return qvsi::ObjectCount() == 0 && qvsi::LockCount() == 0 ? S_OK : S_FALSE; }

HRESULT WINAPI DllRegisterServer() {
    try {
        const std::wstring path = ModulePath();
        if (path.empty()) return HRESULT_FROM_WIN32(::GetLastError());
        for (const ClassEntry& entry : kClasses) {
            const LONG rc = RegisterClass(entry, path);
            if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
        }
        return S_OK;
    } catch (...) {
        // String building can throw, and no C++ exception may cross this C interface.
        return E_OUTOFMEMORY;
    }
}

HRESULT WINAPI DllUnregisterServer() {
    try {
        HRESULT hr = S_OK;
        for (const ClassEntry& entry : kClasses) {
            const LONG rc = UnregisterClass(entry);
            // A failure doesn't stop the loop, so the other classes are still removed; the first
            // error is the one reported.
            if (rc != ERROR_SUCCESS && SUCCEEDED(hr)) hr = HRESULT_FROM_WIN32(rc);
        }
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // extern "C"
