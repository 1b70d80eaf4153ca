/*
 * Plays the fingerprint service in memory: free functions with the service's signatures work on
 * one shared FakeService, and Api() packs their addresses into the table the back-end calls
 * through. An entry logs its name, rejects bad arguments where it checks them, and then applies
 * the scripted result before the stored secrets are touched. Buffers leave through Hand, which
 * records them in outstanding, and come back through BufferFree, which notes whether they were
 * wiped.
 */
#include "tests/fingerprint/fake_service.h"

#include <algorithm>
#include <cstring>

namespace qvtest {
namespace {

FakeService& F() { return FakeService::Get(); }

// Takes one result per call, so a queue holding a single failure fails the first call and lets the
// second succeed.
HRESULT Next(std::deque<HRESULT>& script) {
    if (script.empty()) return S_OK;
    const HRESULT hr = script.front();
    script.pop_front();
    return hr;
}

HRESULT WINAPI Init() {
    // Counted even when the scripted result is a failure, so the fixture's closing comparison
    // wants a Term for that call too.
    ++F().initCount;
    F().calls.push_back("QVFPInit");
    return F().init;
}
HRESULT WINAPI Term() {
    F().calls.push_back("QVFPTerm");
    ++F().termCount;
    return S_OK;
}
HRESULT WINAPI DoesSecretExist(LPCWSTR, DWORD dwForm, LPCWSTR pszName) {
    F().calls.push_back("QVFPDoesSecretExist");
    if (dwForm != QVFP_FORM_SID) return E_INVALIDARG;
    // -1 means unscripted. The answer is then 1 or 0, not a success code: both would pass
    // SUCCEEDED.
    if (F().exists != -1) return F().exists;
    return F().secrets.count(pszName) ? 1 : 0;
}
HRESULT WINAPI CreateAuthentication(LPCWSTR, DWORD dwForm, QVFP_HANDLE* phAuth) {
    F().calls.push_back("QVFPCreateAuthentication");
    if (dwForm != QVFP_FORM_SID || !phAuth || *phAuth) return E_INVALIDARG;  // out pre-set to null
    // Fails before the count goes up, so a refused call leaves no handle to close.
    if (FAILED(F().create)) return F().create;
    ++F().openHandles;
    *phAuth = reinterpret_cast<QVFP_HANDLE>(static_cast<UINT_PTR>(0x4000 + F().openHandles));
    return S_OK;
}
HRESULT WINAPI DestroyAuthentication(QVFP_HANDLE hAuth) {
    F().calls.push_back("QVFPDestroyAuthentication");
    if (!hAuth) return E_HANDLE;
    // Only null is rejected above, so closing a handle twice takes the count below zero, which the
    // fixture's check for 0 reports.
    --F().openHandles;
    return S_OK;
}
HRESULT WINAPI VerifyUserUI(HWND, LPCWSTR, LPCWSTR, QVFP_HANDLE hAuth) {
    F().calls.push_back("QVFPVerifyUserUI");
    if (!hAuth) return E_HANDLE;
    return Next(F().verify);
}
HRESULT WINAPI GetAuthenticationInfo(QVFP_HANDLE hAuth, DWORD, void** ppInfo) {
    F().calls.push_back("QVFPGetAuthenticationInfo");
    if (!hAuth || !ppInfo || *ppInfo) return E_INVALIDARG;
    if (FAILED(F().info)) return F().info;
    const DWORD info[3] = {12, 0, F().credentialBits};
    *ppInfo = F().Hand(std::string(reinterpret_cast<const char*>(info), sizeof(info)));
    return S_OK;
}
HRESULT WINAPI ReadSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszName, QVFP_BLOB* pBlob) {
    F().calls.push_back("QVFPReadSecretContent");
    if (!hAuth || !pBlob || pBlob->pbData || pBlob->cbData) return E_INVALIDARG;
    if (FAILED(F().read)) return F().read;
    const auto found = F().secrets.find(pszName);
    if (found == F().secrets.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // The secret's own length, without the spare byte Hand adds; an empty secret gives size 0 with
    // a non-null pointer.
    pBlob->cbData = static_cast<DWORD>(found->second.size());
    pBlob->pbData = F().Hand(found->second);
    return S_OK;
}
HRESULT WINAPI ReadSecretContentEx(QVFP_HANDLE hAuth, DWORD dwCount, SecretBunchEntry* pEntries) {
    F().calls.push_back("QVFPReadSecretContentEx");
    if (!hAuth || !pEntries) return E_INVALIDARG;
    for (DWORD i = 0; i < dwCount; ++i) {
        SecretBunchEntry& e = pEntries[i];
        // Keeps the pointer, not a copy of the text, and does so before the entry is checked.
        F().entryNames.push_back(e.name);
        if (e.status || e.size || e.data) return E_INVALIDARG;  // zeroed by the caller
        const auto status = F().entryStatus.find(i);
        e.status = status == F().entryStatus.end() ? S_OK : status->second;
        const auto found = F().secrets.find(e.name ? e.name : L"");
        // Data also for a failed entry: the caller must wipe and free it all the same.
        const std::string bytes = found != F().secrets.end() ? found->second : std::string("left over");
        // A missing secret replaces only a success; a scripted failure for that index stands.
        if (found == F().secrets.end() && SUCCEEDED(e.status)) e.status = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        e.size = static_cast<DWORD>(bytes.size());
        e.data = F().Hand(bytes);
        F().entryData.push_back(e.data);
    }
    // Returned after the entries are filled, so even a failing call leaves buffers the caller has
    // to free.
    return F().readEx;
}
HRESULT WINAPI WriteSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszName, const QVFP_BLOB* pBlob) {
    F().calls.push_back("QVFPWriteSecretContent");
    if (!hAuth || !pBlob || !pszName) return E_INVALIDARG;
    // Runs before the result is drawn, so the callback also sees writes that are then refused.
    if (F().onWrite) F().onWrite(*pBlob);
    const HRESULT hr = Next(F().writes);
    // Only a successful write changes the store. With cbData 0 an empty secret is stored and
    // pbData is not read.
    if (SUCCEEDED(hr))
        F().secrets[pszName] = pBlob->cbData ? std::string(reinterpret_cast<const char*>(pBlob->pbData), pBlob->cbData)
                                             : std::string();
    return hr;
}
HRESULT WINAPI DeleteSecret(QVFP_HANDLE hAuth, LPCWSTR pszName) {
    F().calls.push_back("QVFPDeleteSecret");
    if (!hAuth || !pszName) return E_INVALIDARG;
    if (FAILED(F().del)) return F().del;
    return F().secrets.erase(pszName) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
void WINAPI BufferFree(void* p) {
    F().calls.push_back("QVFPBufferFree");
    if (!p) return;
    // The size is known only from this map, so the lookup has to come before any byte is read.
    const auto found = F().outstanding.find(p);
    if (found == F().outstanding.end()) {
        F().freed.emplace_back(p, false);
        return;  // not ours: reported as an unwiped free of an unknown block
    }
    const BYTE* bytes = static_cast<const BYTE*>(p);
    // Checked before delete[], while the bytes are still readable. A zero-length block counts as
    // wiped, because all_of is true for an empty range.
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
    // An address that was never freed gives the same answer as one freed without wiping.
    return false;
}

BYTE* FakeService::Hand(const std::string& bytes) {
    // The spare zeroed byte is left out of the recorded size: five bytes allocate six and record
    // 5. BufferFree releases the block with delete[], matching this new[].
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

}  // namespace qvtest
