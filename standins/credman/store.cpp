// The applications and their secrets, kept as the service keeps them: per Windows user,
// across processes and unloads, protected (shared/protected_store.h). An application is a
// folder; a secret is a value holding its key and content as
// [key length, 4 bytes little-endian][key][content], protected as one.
#include <cstring>
#include <vector>

#include "shared/protected_store.h"
#include "state.h"

namespace qvsi {

namespace {

const qvstandin::ProtectedStore g_store(QVSI_STORE_KEY, L"QVCredMan stand-in secret", QVSI_E_NOT_FOUND);

// A folder name for any application name: registry key names cannot be empty or hold a
// backslash, so the name is prefixed and its backslashes (and the escape itself) escaped.
std::wstring FolderOf(const std::wstring& application) {
    std::wstring folder = L"A.";
    for (wchar_t c : application) {
        if (c == L'\\') folder += L"%5C";
        else if (c == L'%') folder += L"%25";
        else folder += c;
    }
    return folder;
}

}  // namespace

HRESULT StoreIsApplicationRegistered(const std::wstring& application) {
    return g_store.FolderExists(FolderOf(application));
}

HRESULT StoreRegisterApplication(const std::wstring& application) {
    return g_store.CreateFolder(FolderOf(application));
}

HRESULT StoreUnregisterApplication(const std::wstring& application) {
    return g_store.DeleteFolder(FolderOf(application));
}

HRESULT StorePutSecret(const std::wstring& application, const std::wstring& name, const Secret& secret) {
    const std::wstring folder = FolderOf(application);
    const HRESULT registered = g_store.FolderExists(folder);
    if (registered != S_OK) return registered == S_FALSE ? QVSI_E_NOT_FOUND : registered;
    const DWORD keyLength = secret.key.size();
    std::vector<BYTE> joined(sizeof(keyLength) + keyLength + secret.content.size());
    const struct Wipe {
        std::vector<BYTE>& bytes;
        ~Wipe() { ::SecureZeroMemory(bytes.data(), bytes.size()); }
    } wipe{joined};
    std::memcpy(joined.data(), &keyLength, sizeof(keyLength));
    if (keyLength) std::memcpy(joined.data() + sizeof(keyLength), secret.key.bytes().data(), keyLength);
    if (secret.content.size())
        std::memcpy(joined.data() + sizeof(keyLength) + keyLength, secret.content.bytes().data(),
                    secret.content.size());
    return g_store.Write(folder, name, joined.data(), static_cast<DWORD>(joined.size()));
}

HRESULT StoreReadSecret(const std::wstring& application, const std::wstring& name, Secret& secret) {
    WipedBytes record;
    const HRESULT hr = g_store.Read(FolderOf(application), name, record);
    if (FAILED(hr)) return hr;
    const std::vector<BYTE>& bytes = record.bytes();
    DWORD keyLength = 0;
    if (bytes.size() < sizeof(keyLength)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    std::memcpy(&keyLength, bytes.data(), sizeof(keyLength));
    if (keyLength > bytes.size() - sizeof(keyLength)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    const BYTE* key = bytes.data() + sizeof(keyLength);
    secret.key.Assign(key, keyLength);
    secret.content.Assign(key + keyLength, bytes.size() - sizeof(keyLength) - keyLength);
    return S_OK;
}

HRESULT StoreHasSecret(const std::wstring& application, const std::wstring& name) {
    return g_store.Exists(FolderOf(application), name);
}

HRESULT StoreRemoveSecret(const std::wstring& application, const std::wstring& name) {
    const HRESULT hr = g_store.Delete(FolderOf(application), name);
    return hr == QVSI_E_NOT_FOUND ? S_OK : hr;
}

HRESULT StoreClear() { return g_store.Clear(); }

}  // namespace qvsi
