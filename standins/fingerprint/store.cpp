// The secret store: HKEY_CURRENT_USER\QVFP_STANDIN_STORE_KEY\<SID>, the stand-ins' protected
// store (shared/protected_store.h) with a folder per user.
#include "shared/protected_store.h"
#include "state.h"

namespace qvfp {

namespace {
const qvstandin::ProtectedStore g_store(QVFP_STANDIN_STORE_KEY, L"QVFP stand-in secret", QVFP_E_NOT_FOUND);
}  // namespace

HRESULT StoreExists(const std::wstring& sid, const std::wstring& name) { return g_store.Exists(sid, name); }

HRESULT StoreRead(const std::wstring& sid, const std::wstring& name, WipedBytes& content) {
    return g_store.Read(sid, name, content);
}

HRESULT StoreWrite(const std::wstring& sid, const std::wstring& name, const BYTE* data, DWORD size) {
    return g_store.Write(sid, name, data, size);
}

HRESULT StoreDelete(const std::wstring& sid, const std::wstring& name) { return g_store.Delete(sid, name); }

HRESULT StoreClear() { return g_store.Clear(); }

}  // namespace qvfp
