#include "tests/fingerprint/fake_service.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/import_patch.h"

namespace qvtest {
namespace {

FakeService& F() { return FakeService::Get(); }

HRESULT Next(std::deque<HRESULT>& script) {
    if (script.empty()) return S_OK;
    const HRESULT hr = script.front();
    script.pop_front();
    return hr;
}

// Notes the call, then raises in it when the script says so.
void Log(const char* pszCall) {
    F().calls.push_back(pszCall);
    if (F().raiseIn == pszCall) ::RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
}

FakeService::Received& Receive(const char* pszCall, DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions,
                               LPCWSTR pszPassword, LPCWSTR pszName) {
    FakeService::Received r;
    r.call = pszCall;
    r.token = dwToken;
    r.user = pszUser ? pszUser : L"";
    r.form = dwForm;
    r.options = dwOptions;
    if (pszPassword && F().onPassword) F().onPassword(pszPassword);
    if (F().keepPasswords) r.password = pszPassword ? pszPassword : L"";
    r.name = pszName ? pszName : L"";
    r.nullName = !pszName;
    F().received.push_back(r);
    return F().received.back();
}

// Fills the entries of a bunch as both generations do.
HRESULT FillEntries(DWORD dwCount, SecretBunchEntry* pEntries) {
    for (DWORD i = 0; i < dwCount; ++i) {
        SecretBunchEntry& e = pEntries[i];
        F().entryNames.push_back(e.name);
        if (e.status || e.size || e.data) return E_INVALIDARG;  // zeroed by the caller
        const auto status = F().entryStatus.find(i);
        e.status = status == F().entryStatus.end() ? S_OK : status->second;
        const auto found = F().secrets.find(e.name ? e.name : L"");
        // Data also for a failed entry: the caller must wipe and free it all the same.
        const std::string bytes = found != F().secrets.end() ? found->second : std::string("left over");
        if (found == F().secrets.end() && SUCCEEDED(e.status)) e.status = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        e.size = static_cast<DWORD>(bytes.size());
        e.data = F().Hand(bytes);
        F().entryData.push_back(e.data);
    }
    return S_OK;
}

HRESULT WINAPI Init() {
    ++F().initCount;
    Log("QVFPInit");
    return F().init;
}
HRESULT WINAPI Term() {
    Log("QVFPTerm");
    ++F().termCount;
    return S_OK;
}
HRESULT WINAPI DoesSecretExist(LPCWSTR, DWORD dwForm, LPCWSTR pszName) {
    Log("QVFPDoesSecretExist");
    if (dwForm != QVFP_FORM_SID) return E_INVALIDARG;
    if (F().exists != -1) return F().exists;
    return F().secrets.count(pszName) ? 1 : 0;
}
HRESULT WINAPI CreateAuthentication(LPCWSTR, DWORD dwForm, QVFP_HANDLE* phAuth) {
    Log("QVFPCreateAuthentication");
    if (dwForm != QVFP_FORM_SID || !phAuth || *phAuth) return E_INVALIDARG;  // out pre-set to null
    if (FAILED(F().create)) return F().create;
    ++F().openHandles;
    *phAuth = reinterpret_cast<QVFP_HANDLE>(static_cast<UINT_PTR>(0x4000 + F().openHandles));
    return S_OK;
}
HRESULT WINAPI DestroyAuthentication(QVFP_HANDLE hAuth) {
    Log("QVFPDestroyAuthentication");
    if (!hAuth) return E_HANDLE;
    --F().openHandles;
    return S_OK;
}
HRESULT WINAPI VerifyUserUI(HWND, LPCWSTR, LPCWSTR, QVFP_HANDLE hAuth) {
    Log("QVFPVerifyUserUI");
    if (!hAuth) return E_HANDLE;
    return Next(F().verify);
}
HRESULT WINAPI GetAuthenticationInfo(QVFP_HANDLE hAuth, DWORD, void** ppInfo) {
    Log("QVFPGetAuthenticationInfo");
    if (!hAuth || !ppInfo || *ppInfo) return E_INVALIDARG;
    if (FAILED(F().info)) return F().info;
    const DWORD info[3] = {12, 0, F().credentialBits};
    *ppInfo = F().Hand(std::string(reinterpret_cast<const char*>(info), sizeof(info)));
    return S_OK;
}
HRESULT WINAPI ReadSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszName, QVFP_BLOB* pBlob) {
    Log("QVFPReadSecretContent");
    if (!hAuth || !pBlob || pBlob->pbData || pBlob->cbData) return E_INVALIDARG;
    if (FAILED(F().read)) return F().read;
    const auto found = F().secrets.find(pszName);
    if (found == F().secrets.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    pBlob->cbData = static_cast<DWORD>(found->second.size());
    pBlob->pbData = F().Hand(found->second);
    return S_OK;
}
HRESULT WINAPI ReadSecretContentEx(QVFP_HANDLE hAuth, DWORD dwCount, SecretBunchEntry* pEntries) {
    Log("QVFPReadSecretContentEx");
    if (!hAuth || !pEntries) return E_INVALIDARG;
    const HRESULT hr = FillEntries(dwCount, pEntries);
    if (FAILED(hr)) return hr;
    return F().readEx;
}
HRESULT WINAPI WriteSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszName, const QVFP_BLOB* pBlob) {
    Log("QVFPWriteSecretContent");
    if (!hAuth || !pBlob || !pszName) return E_INVALIDARG;
    if (F().onWrite) F().onWrite(*pBlob);
    const HRESULT hr = Next(F().writes);
    if (SUCCEEDED(hr))
        F().secrets[pszName] = pBlob->cbData ? std::string(reinterpret_cast<const char*>(pBlob->pbData), pBlob->cbData)
                                             : std::string();
    return hr;
}
HRESULT WINAPI DeleteSecret(QVFP_HANDLE hAuth, LPCWSTR pszName) {
    Log("QVFPDeleteSecret");
    if (!hAuth || !pszName) return E_INVALIDARG;
    if (FAILED(F().del)) return F().del;
    return F().secrets.erase(pszName) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// The legacy generation.
HRESULT WINAPI VerifyUser(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszUser, DWORD dwForm, DWORD* pdwToken) {
    Log("QVSDVerifyUser");
    Receive("QVSDVerifyUser", 0, pszUser, dwForm, 0, nullptr, nullptr);
    if (!pdwToken || *pdwToken) return E_INVALIDARG;  // out pre-set to 0
    const HRESULT hr = Next(F().verifyUser);
    if (SUCCEEDED(hr)) *pdwToken = F().verifyToken;
    return hr;
}
HRESULT WINAPI VerifyLogonOEMUser(HWND, LPCWSTR, LPCWSTR, LPCWSTR pszAccount, DWORD dwForm, DWORD* pdwToken,
                                  LPWSTR* ppszProtected) {
    Log("QVSDVerifyLogonOEMUser");
    Receive("QVSDVerifyLogonOEMUser", 0, pszAccount, dwForm, 0, nullptr, nullptr);
    if (!pdwToken || *pdwToken || !ppszProtected || *ppszProtected) return E_INVALIDARG;
    if (FAILED(F().oem)) return F().oem;
    *pdwToken = F().oemToken;
    if (F().oemText) {
        const std::wstring& text = *F().oemText;
        *ppszProtected = reinterpret_cast<LPWSTR>(
            F().Hand(std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t))));
    }
    return F().oem;
}
HRESULT Authenticated(LPCWSTR pszName, QVFP_BLOB* pBlob) {
    if (!pBlob || pBlob->pbData || pBlob->cbData) return E_INVALIDARG;
    if (FAILED(F().authenticate)) return F().authenticate;
    const auto found = F().secrets.find(pszName ? pszName : L"");
    if (found == F().secrets.end()) {
        // Authenticating alone (no name) gives no content.
        return pszName && !*pszName ? F().authenticate : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    pBlob->cbData = static_cast<DWORD>(found->second.size());
    pBlob->pbData = F().Hand(found->second);
    return F().authenticate;
}
// The bunch of an authenticated user, with the authenticate script's answer.
HRESULT AuthenticatedBunch(DWORD dwCount, SecretBunchEntry* pEntries) {
    if (FAILED(F().authenticate)) return F().authenticate;
    const HRESULT hr = FillEntries(dwCount, pEntries);
    return FAILED(hr) ? hr : F().authenticate;
}
HRESULT WINAPI Authenticate(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions, LPCWSTR pszName,
                            QVFP_BLOB* pBlob) {
    Log("QVFPAuthenticate");
    Receive("QVFPAuthenticate", dwToken, pszUser, dwForm, dwOptions, nullptr, pszName);
    if (!dwToken || dwForm != QVFP_FORM_SID) return E_INVALIDARG;
    return Authenticated(pszName, pBlob);
}
HRESULT WINAPI AuthenticateEx(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions, DWORD dwCount,
                              SecretBunchEntry* pEntries) {
    Log("QVFPAuthenticateEx");
    Receive("QVFPAuthenticateEx", dwToken, pszUser, dwForm, dwOptions, nullptr, nullptr);
    if (!dwToken || dwForm != QVFP_FORM_SID || !pEntries) return E_INVALIDARG;
    return AuthenticatedBunch(dwCount, pEntries);
}
HRESULT WINAPI AuthenticateWithPassword(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword, LPCWSTR pszName,
                                        QVFP_BLOB* pBlob) {
    Log("QVFPAuthenticateWithPassword");
    Receive("QVFPAuthenticateWithPassword", 0, pszUser, dwForm, 0, pszPassword, pszName);
    if (dwForm != QVFP_FORM_SID || !pszPassword) return E_INVALIDARG;
    return Authenticated(pszName, pBlob);
}
HRESULT WINAPI AuthenticateWithPasswordEx(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword, DWORD dwCount,
                                          SecretBunchEntry* pEntries) {
    Log("QVFPAuthenticateWithPasswordEx");
    Receive("QVFPAuthenticateWithPasswordEx", 0, pszUser, dwForm, 0, pszPassword, nullptr);
    if (dwForm != QVFP_FORM_SID || !pszPassword || !pEntries) return E_INVALIDARG;
    return AuthenticatedBunch(dwCount, pEntries);
}
HRESULT WINAPI LegacyWriteSecretContent(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszName, const QVFP_BLOB* pBlob,
                                        DWORD dwReserved) {
    Log("QVFPWriteSecretContent");
    Receive("QVFPWriteSecretContent", 0, pszUser, dwForm, dwReserved, nullptr, pszName);
    if (dwForm != QVFP_FORM_SID || !pBlob || !pszName || dwReserved) return E_INVALIDARG;
    if (F().onWrite) F().onWrite(*pBlob);
    const HRESULT hr = Next(F().writes);
    if (SUCCEEDED(hr))
        F().secrets[pszName] = pBlob->cbData ? std::string(reinterpret_cast<const char*>(pBlob->pbData), pBlob->cbData)
                                             : std::string();
    return hr;
}
HRESULT WINAPI LegacyDeleteSecret(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszName, DWORD dwReserved) {
    Log("QVFPDeleteSecret");
    Receive("QVFPDeleteSecret", 0, pszUser, dwForm, dwReserved, nullptr, pszName);
    if (dwForm != QVFP_FORM_SID || !pszName || dwReserved) return E_INVALIDARG;
    if (FAILED(F().del)) return F().del;
    return F().secrets.erase(pszName) ? F().del : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

void WINAPI BufferFree(void* p) {
    Log("QVFPBufferFree");
    if (!p) return;
    const auto found = F().outstanding.find(p);
    if (found == F().outstanding.end()) {
        F().freed.emplace_back(p, false);
        return;  // not ours: reported as an unwiped free of an unknown block
    }
    const BYTE* bytes = static_cast<const BYTE*>(p);
    F().freed.emplace_back(p, std::all_of(bytes, bytes + found->second, [](BYTE b) { return b == 0; }));
    F().outstanding.erase(found);
    delete[] static_cast<BYTE*>(p);
}

}  // namespace

FakeService& FakeService::Get() {
    static FakeService s_service;
    return s_service;
}

int FakeService::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

bool FakeService::FreedZeroed(const void* p) const {
    // The latest free of that address: a block freed earlier may have had it before.
    for (auto f = freed.rbegin(); f != freed.rend(); ++f)
        if (f->first == p) return f->second;
    return false;
}

BYTE* FakeService::Hand(const std::string& bytes) {
    BYTE* p = new BYTE[bytes.size() + 1]();
    std::memcpy(p, bytes.data(), bytes.size());
    outstanding[p] = bytes.size();
    return p;
}

qv::CurrentServiceApi FakeService::Api() {
    qv::CurrentServiceApi api;
    api.pfnInit = &Init;
    api.pfnTerm = &Term;
    api.pfnDoesSecretExist = &DoesSecretExist;
    api.pfnReadSecretContent = &ReadSecretContent;
    api.pfnReadSecretContentEx = &ReadSecretContentEx;
    api.pfnWriteSecretContent = &WriteSecretContent;
    api.pfnDeleteSecret = &DeleteSecret;
    api.pfnBufferFree = &BufferFree;
    api.pfnGetAuthenticationInfo = &GetAuthenticationInfo;
    api.pfnCreateAuthentication = &CreateAuthentication;
    api.pfnDestroyAuthentication = &DestroyAuthentication;
    api.pfnVerifyUserUI = &VerifyUserUI;
    return api;
}

qv::LegacyServiceApi FakeService::LegacyApi() {
    qv::LegacyServiceApi api;
    api.pfnInit = &Init;
    api.pfnTerm = &Term;
    api.pfnDoesSecretExist = &DoesSecretExist;
    api.pfnAuthenticate = &Authenticate;
    api.pfnAuthenticateEx = &AuthenticateEx;
    api.pfnWriteSecretContent = &LegacyWriteSecretContent;
    api.pfnDeleteSecret = &LegacyDeleteSecret;
    api.pfnBufferFree = &BufferFree;
    api.pfnAuthenticateWithPassword = &AuthenticateWithPassword;
    api.pfnAuthenticateWithPasswordEx = &AuthenticateWithPasswordEx;
    api.pfnVerifyUser = &VerifyUser;
    api.pfnVerifyLogonOEMUser = &VerifyLogonOEMUser;
    return api;
}

const FakeService::Received* FakeService::Last(const std::string& call) const {
    for (auto r = received.rbegin(); r != received.rend(); ++r)
        if (r->call == call) return &*r;
    return nullptr;
}

namespace {
std::vector<std::string>* g_order = nullptr;
HMODULE g_apiModule = nullptr;
const char* g_otherName = "";
void* g_originalFreeLibrary = nullptr;
BOOL WINAPI RecordingFreeLibrary(HMODULE h) {
    if (g_order) g_order->push_back(h == g_apiModule ? std::string("free api") : std::string("free ") + g_otherName);
    return reinterpret_cast<BOOL(WINAPI*)(HMODULE)>(g_originalFreeLibrary)(h);
}
}  // namespace

std::vector<std::string> ReleaseOrder(IUnknown* object, HMODULE hApi, const char* pszOther) {
    std::vector<std::string> order;
    g_apiModule = hApi;
    g_otherName = pszOther;
    {
        ImportPatch patch(::GetModuleHandleW(nullptr), "kernel32.dll", "FreeLibrary",
                          reinterpret_cast<void*>(&RecordingFreeLibrary));
        EXPECT_TRUE(patch.applied());
        g_originalFreeLibrary = patch.original();
        FakeService::Get().calls.clear();
        g_order = &order;
        object->Release();
        g_order = nullptr;
    }
    order.insert(order.begin(), FakeService::Get().calls.begin(), FakeService::Get().calls.end());
    return order;
}

}  // namespace qvtest
