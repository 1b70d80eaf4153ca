// The current generation's own entry points of QVFPApi.dll: authentication handles, the
// verification (shown for QVFPApiUI.dll), the info block and the secrets of a handle.
#include <type_traits>

#include "fingerprint/fingerprint_service.h"
#include "state.h"

namespace qvfp {

const Generation& ThisGeneration() noexcept {
    static constexpr LONG kEntries[] = {
        QVFP_ENTRY_INIT,
        QVFP_ENTRY_TERM,
        QVFP_ENTRY_DOES_SECRET_EXIST,
        QVFP_ENTRY_READ_SECRET_CONTENT,
        QVFP_ENTRY_READ_SECRET_CONTENT_EX,
        QVFP_ENTRY_WRITE_SECRET_CONTENT,
        QVFP_ENTRY_DELETE_SECRET,
        QVFP_ENTRY_BUFFER_FREE,
        QVFP_ENTRY_CREATE_AUTHENTICATION,
        QVFP_ENTRY_DESTROY_AUTHENTICATION,
        QVFP_ENTRY_VERIFY_USER_UI,
        QVFP_ENTRY_GET_AUTHENTICATION_INFO,
    };
    static constexpr Generation kGeneration{kEntries, sizeof(kEntries) / sizeof(kEntries[0]), L"current"};
    return kGeneration;
}

}  // namespace qvfp

namespace {

using qvfp::Call;
using qvfp::Data;
using qvfp::Entered;
using qvfp::HandleRecord;
using qvfp::State;

// Records and handle lookups use the handle as an integer, so nothing here dereferences it.
UINT_PTR Value(QVFP_HANDLE handle) noexcept { return reinterpret_cast<UINT_PTR>(handle); }

// The handle's user, for a call that needs a verified handle when verified is set; the
// record shows whether it was verified.
HRESULT HandleUser(QVFP_HANDLE handle, bool verified, QVFPCallRecord& r, std::wstring& sid) {
    // The record pointer is used only under the lock, because another call may remove the handle
    // once it is released. The sid is therefore copied out, and callers do their store work with
    // that copy.
    return State::Instance().Locked([&](Data& data) -> HRESULT {
        HandleRecord* record = nullptr;
        const HRESULT hr = qvfp::FindHandle(data, Value(handle), &record);
        if (FAILED(hr)) return hr;
        // Set before the refusal below and whether or not verification is demanded, so the log
        // also shows when an already verified handle is verified again.
        if (record->verified) r.flags |= QVFP_CALL_VERIFIED;
        if (verified && !record->verified) return QVFP_E_NOT_AUTHENTICATED;
        sid.assign(record->sid.data(), record->sid.size());
        return S_OK;
    });
}

}  // namespace

extern "C" {

HRESULT WINAPI QVFPCreateAuthentication(LPCWSTR pszUser, DWORD dwForm, QVFP_HANDLE* phAuth) {
    return Call(
        QVFP_ENTRY_CREATE_AUTHENTICATION,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            if (!phAuth) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            // This lambda is separate from the body and its null check, so it has to test the
            // pointer itself.
            if (phAuth) *phAuth = nullptr;
        },
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!phAuth) return E_POINTER;
            std::wstring sid;
            // The user is resolved before a handle is added, so a bad user leaves no handle
            // behind.
            const HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            HandleRecord record;
            record.sid.assign(sid.data(), sid.size());
            // The new handle also goes into the call record, so a test can match this call in the
            // log with later calls on the same handle.
            r.handle = State::Instance().Locked([&](Data& data) { return qvfp::AddHandle(data, std::move(record)); });
            *phAuth = reinterpret_cast<QVFP_HANDLE>(r.handle);
            return S_OK;
        });
}

HRESULT WINAPI QVFPDestroyAuthentication(QVFP_HANDLE hAuth) {
    return Call(
        QVFP_ENTRY_DESTROY_AUTHENTICATION, [&](QVFPCallRecord& r) { r.handle = Value(hAuth); }, [] {},
        [&](Entered&, QVFPCallRecord& r) {
            return State::Instance().Locked([&](Data& data) {
                HandleRecord* record = nullptr;
                // The verified flag has to be read before RemoveHandle, after which the record is
                // gone. A failed lookup is passed over here, as RemoveHandle supplies the call's
                // result.
                if (SUCCEEDED(qvfp::FindHandle(data, Value(hAuth), &record)) && record->verified)
                    r.flags |= QVFP_CALL_VERIFIED;
                return qvfp::RemoveHandle(data, Value(hAuth));
            });
        });
}

// Exported for QVFPApiUI.dll, whose QVFPVerifyUserUI is this.
HRESULT WINAPI QVFPStandInVerifyUserUI(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, QVFP_HANDLE hAuth) {
    return Call(
        QVFP_ENTRY_VERIFY_USER_UI,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            r.window = reinterpret_cast<UINT_PTR>(hWndParent);
            qvfp::CopyText(r.caption, pszCaption);
            qvfp::CopyText(r.text, pszText);
        },
        [] {},
        [&](Entered& entered, QVFPCallRecord& r) -> HRESULT {
            std::wstring sid;
            // Passing false lets an unverified handle through, since this call is what verifies
            // it. An unknown handle fails here, before any verification starts.
            HRESULT hr = HandleUser(hAuth, false, r, sid);
            if (FAILED(hr)) return hr;
            // Runs after HandleUser has released the lock, so other calls can use the state while
            // the verification is pending. A failure returns without touching the handle, so an
            // earlier verification stays in force.
            hr = qvfp::VerifyUser(entered, r, hWndParent, pszCaption, pszText, sid);
            if (FAILED(hr)) return hr;
            return State::Instance().Locked([&](Data& data) {
                // The handle is looked up afresh because it may have been removed while the lock
                // was free. In that case the call fails although the user was verified.
                HandleRecord* record = nullptr;
                const HRESULT found = qvfp::FindHandle(data, Value(hAuth), &record);
                if (FAILED(found)) return found;  // destroyed meanwhile
                record->verified = true;
                // Kept apart from verified because a successful write uses it up, while verified
                // goes on allowing reads and deletes.
                record->writeVerified = true;
                // Takes the bits as set at this moment, not as they were when the call began.
                record->credentials = data.credentialBits;
                return S_OK;
            });
        });
}

HRESULT WINAPI QVFPGetAuthenticationInfo(QVFP_HANDLE hAuth, DWORD dwReserved, void** ppInfo) {
    return Call(
        QVFP_ENTRY_GET_AUTHENTICATION_INFO,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            r.count = dwReserved;
            if (!ppInfo) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (ppInfo) *ppInfo = nullptr;
        },
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!ppInfo) return E_POINTER;
            if (dwReserved != 0) return E_INVALIDARG;
            // An unverified handle isn't an error: the call succeeds and returns this block with
            // verified and credentials still 0.
            QVFP_AUTH_INFO info{sizeof(QVFP_AUTH_INFO), 0, 0, 0};
            // The handle's values are copied to the local info under the lock, so the allocation
            // that follows needs no access to the record.
            const HRESULT hr = State::Instance().Locked([&](Data& data) -> HRESULT {
                HandleRecord* record = nullptr;
                const HRESULT found = qvfp::FindHandle(data, Value(hAuth), &record);
                if (FAILED(found)) return found;
                if (record->verified) {
                    r.flags |= QVFP_CALL_VERIFIED;
                    info.verified = 1;
                    info.credentials = record->credentials;
                }
                return S_OK;
            });
            if (FAILED(hr)) return hr;
            *ppInfo = State::Instance().Allocate(sizeof(info), &info);
            // The block comes from the state's Allocate, and QVFPBufferFree passes it to the
            // matching Free, so the caller holds it until then.
            r.size = sizeof(info);
            return *ppInfo ? S_OK : E_OUTOFMEMORY;
        });
}

HRESULT WINAPI QVFPReadSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, QVFP_BLOB* pBlob) {
    return Call(
        QVFP_ENTRY_READ_SECRET_CONTENT,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            qvfp::RecordName(r, pszSecretName);
            if (!pBlob) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (pBlob) *pBlob = QVFP_BLOB{0, nullptr};
        },
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pBlob || !pszSecretName) return E_POINTER;
            std::wstring sid;
            // Passing true makes an unverified handle fail with QVFP_E_NOT_AUTHENTICATED before
            // the store is read.
            HRESULT hr = HandleUser(hAuth, true, r, sid);
            if (FAILED(hr)) return hr;
            return qvfp::ReadToBlob(sid, pszSecretName, *pBlob, r);
        });
}

HRESULT WINAPI QVFPReadSecretContentEx(QVFP_HANDLE hAuth, DWORD dwCount, SecretBunchEntry* pEntries) {
    return Call(
        QVFP_ENTRY_READ_SECRET_CONTENT_EX,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            qvfp::RecordBunch(r, dwCount, pEntries);
        },
        [] {},
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            // Tested before the count, so a null array with count 0 gives E_POINTER, not
            // E_INVALIDARG.
            if (!pEntries) return E_POINTER;
            if (dwCount == 0) return E_INVALIDARG;
            std::wstring sid;
            const HRESULT hr = HandleUser(hAuth, true, r, sid);
            if (FAILED(hr)) return hr;
            qvfp::FillBunch(sid, dwCount, pEntries, r);
            // Once the handle is accepted the call succeeds whatever happened to single entries,
            // so the return value alone doesn't show that each secret was read.
            return S_OK;
        });
}

HRESULT WINAPI QVFPWriteSecretContent(QVFP_HANDLE hAuth, LPCWSTR pszSecretName, const QVFP_BLOB* pBlob) {
    return Call(
        QVFP_ENTRY_WRITE_SECRET_CONTENT,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            qvfp::RecordName(r, pszSecretName);
            if (pBlob) r.size = pBlob->cbData;
            else r.flags |= QVFP_CALL_NULL_OUT;
        },
        [] {},
        [&](Entered& entered, QVFPCallRecord& r) -> HRESULT {
            // A null data pointer is accepted when the length is 0, which lets a caller write an
            // empty secret.
            if (!pBlob || !pszSecretName || (pBlob->cbData != 0 && !pBlob->pbData)) return E_POINTER;
            std::wstring sid;
            bool refused = false;
            HRESULT hr = State::Instance().Locked([&](Data& data) -> HRESULT {
                HandleRecord* record = nullptr;
                const HRESULT found = qvfp::FindHandle(data, Value(hAuth), &record);
                if (FAILED(found)) return found;
                if (record->verified) r.flags |= QVFP_CALL_VERIFIED;
                // Unlike reading and deleting, writing doesn't demand a verified handle.
                // Verification matters only under the until-verified script, and then it must be
                // one that no write has used up. The decision is made under the lock, together
                // with the copy of the sid.
                refused = entered.script.outcome == QVFP_OUTCOME_UNTIL_VERIFIED && !record->writeVerified;
                sid.assign(record->sid.data(), record->sid.size());
                return S_OK;
            });
            if (FAILED(hr)) return hr;
            // A refused write returns the scripted code and leaves the store untouched.
            if (refused) return entered.script.hr;
            hr = qvfp::StoreWrite(sid, pszSecretName, pBlob->pbData, pBlob->cbData);
            if (FAILED(hr)) return hr;
            State::Instance().Locked([&](Data& data) {
                HandleRecord* record = nullptr;
                // One verification covers one successful write. Under the until-verified script,
                // the first write after verifying passes and clears this, and the second is
                // refused until the user verifies again. A failed store write returns earlier and
                // so doesn't use it up. A handle removed meanwhile is ignored, because the secret
                // is already written.
                if (SUCCEEDED(qvfp::FindHandle(data, Value(hAuth), &record))) record->writeVerified = false;
                return S_OK;
            });
            return S_OK;
        });
}

HRESULT WINAPI QVFPDeleteSecret(QVFP_HANDLE hAuth, LPCWSTR pszSecretName) {
    return Call(
        QVFP_ENTRY_DELETE_SECRET,
        [&](QVFPCallRecord& r) {
            r.handle = Value(hAuth);
            qvfp::RecordName(r, pszSecretName);
        },
        [] {},
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pszSecretName) return E_POINTER;
            std::wstring sid;
            // The name is checked before the handle, so a null name gives E_POINTER even on an
            // unknown or unverified handle.
            const HRESULT hr = HandleUser(hAuth, true, r, sid);
            if (FAILED(hr)) return hr;
            // A missing secret is reported as the store returns it, whereas QVFPStandInPutSecret
            // turns that result into success.
            return qvfp::StoreDelete(sid, pszSecretName);
        });
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&QVFPCreateAuthentication), PFN_QVFPCreateAuthentication>);
static_assert(std::is_same_v<decltype(&QVFPDestroyAuthentication), PFN_QVFPDestroyAuthentication>);
// The export has a name of its own but must keep the exact type of QVFPVerifyUserUI, the function
// it stands behind.
static_assert(std::is_same_v<decltype(&QVFPStandInVerifyUserUI), PFN_QVFPVerifyUserUI>);
static_assert(std::is_same_v<decltype(&QVFPGetAuthenticationInfo), PFN_QVFPGetAuthenticationInfo>);
static_assert(std::is_same_v<decltype(&QVFPReadSecretContent), PFN_QVFPReadSecretContent>);
static_assert(std::is_same_v<decltype(&QVFPReadSecretContentEx), PFN_QVFPReadSecretContentEx>);
static_assert(std::is_same_v<decltype(&QVFPWriteSecretContent), PFN_QVFPWriteSecretContent>);
static_assert(std::is_same_v<decltype(&QVFPDeleteSecret), PFN_QVFPDeleteSecret>);
