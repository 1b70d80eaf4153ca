// The entry points both generations have, alike: QVFPInit, QVFPTerm, QVFPDoesSecretExist
// and QVFPBufferFree; and the record of how QVFPApi.dll went (QVFP_STANDIN_DETACHED).
#include <type_traits>

#include "fingerprint/fingerprint_service.h"
#include "state.h"

using qvfp::Call;
using qvfp::Data;
using qvfp::Entered;
using qvfp::State;

extern "C" {

// The library's own unload (not the process's end, which ends every thread wherever it
// is): whether QVFPTerm had matched every QVFPInit when the library really went, for the
// caller that released its last reference.
BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID pReserved) {
    if (dwReason == DLL_PROCESS_DETACH && !pReserved) {
        const LONG initCount = State::Instance().Locked([](Data& data) { return data.initCount; });
        ::SetEnvironmentVariableW(QVFP_STANDIN_DETACHED_VARIABLE,
                                  initCount == 0 ? QVFP_DETACHED_TERMINATED : QVFP_DETACHED_INITIALIZED);
    }
    return TRUE;
}

// Init and Term nest through a count in the shared state, changed under its lock: after two
// successful calls here, two calls of QVFPTerm bring it back to zero.
HRESULT WINAPI QVFPInit(void) {
    return Call(
        QVFP_ENTRY_INIT, [](QVFPCallRecord&) {}, [] {},
        [](Entered&, QVFPCallRecord&) {
            return State::Instance().Locked([](Data& data) {
                ++data.initCount;
                return S_OK;
            });
        });
}

HRESULT WINAPI QVFPTerm(void) {
    return Call(
        QVFP_ENTRY_TERM, [](QVFPCallRecord&) {}, [] {},
        [](Entered&, QVFPCallRecord&) {
            return State::Instance().Locked([](Data& data) {
                // Checked before the decrement, so an unmatched call fails and the count can't
                // drop below zero.
                if (data.initCount == 0) return QVFP_E_NOT_INITIALIZED;
                --data.initCount;
                return S_OK;
            });
        });
}

HRESULT WINAPI QVFPDoesSecretExist(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName) {
    return Call(
        QVFP_ENTRY_DOES_SECRET_EXIST,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordName(r, pszSecretName);
        },
        [] {},
        [&](Entered&, QVFPCallRecord&) -> HRESULT {
            std::wstring sid;
            // The user is resolved before the name is checked, so a bad user together with a null
            // name reports the user's error.
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            if (!pszSecretName) return E_POINTER;
            hr = qvfp::StoreExists(sid, pszSecretName);
            if (FAILED(hr)) return hr;
            // S_OK from the store means the secret is there, and it becomes 1; another success
            // code becomes 0. Both results pass SUCCEEDED, and 0 equals S_OK, so a caller has to
            // compare the value itself.
            return hr == S_OK ? 1 : 0;
        });
}

void WINAPI QVFPBufferFree(void* pBuffer) {
    Call(
        QVFP_ENTRY_BUFFER_FREE, [&](QVFPCallRecord& r) { r.handle = reinterpret_cast<UINT_PTR>(pBuffer); }, [] {},
        [&](Entered&, QVFPCallRecord&) {
            State::Instance().Free(pBuffer);
            // The body has to yield an HRESULT for Call, but the export is void, so the caller
            // never sees it.
            return S_OK;
        });
}

}  // extern "C"

// Both sides compile against one declaration.
static_assert(std::is_same_v<decltype(&QVFPInit), PFN_QVFPInit>);
// A changed parameter or return type stops the build here instead of failing at run time in a
// caller that uses the function pointer type.
static_assert(std::is_same_v<decltype(&QVFPTerm), PFN_QVFPTerm>);
static_assert(std::is_same_v<decltype(&QVFPDoesSecretExist), PFN_QVFPDoesSecretExist>);
static_assert(std::is_same_v<decltype(&QVFPBufferFree), PFN_QVFPBufferFree>);
