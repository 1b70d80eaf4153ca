// The legacy generation's own entry points of QVFPApi.dll: tokens instead of handles, the
// authentication calls that present a token or a password with the names, writing and
// deleting by user, the two verifications QVSDApi.dll forwards to, and what the maker's
// logon variant answers.
#include <windows.h>
#include <sddl.h>

#include <type_traits>
#include <algorithm>
#include <string_view>
#include <vector>

#include "common/handle.h"
#include "envelope_maker.h"
#include "fingerprint/fingerprint_service.h"
#include "state.h"

namespace qvfp {

const Generation& ThisGeneration() noexcept {
    static constexpr LONG kEntries[] = {
        QVFP_ENTRY_INIT,
        QVFP_ENTRY_TERM,
        QVFP_ENTRY_DOES_SECRET_EXIST,
        QVFP_ENTRY_AUTHENTICATE,
        QVFP_ENTRY_AUTHENTICATE_EX,
        QVFP_ENTRY_WRITE_SECRET_CONTENT,
        QVFP_ENTRY_DELETE_SECRET,
        QVFP_ENTRY_BUFFER_FREE,
#ifndef QVFP_STANDIN_MINIMAL
        QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD,
        QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX,
#endif
        QVFP_ENTRY_SD_VERIFY_USER,
#ifndef QVFP_STANDIN_MINIMAL
        QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER,
#endif
    };
#ifndef QVFP_STANDIN_MINIMAL
    static constexpr Generation kGeneration{kEntries, sizeof(kEntries) / sizeof(kEntries[0]), L"legacy"};
#else
    static constexpr Generation kGeneration{kEntries, sizeof(kEntries) / sizeof(kEntries[0]), L"legacy (minimal)"};
#endif
    return kGeneration;
}

}  // namespace qvfp

namespace {

using qvfp::Call;
using qvfp::Data;
using qvfp::Entered;
using qvfp::State;

// The string SID of a DOMAIN\name account, or why there is none.
HRESULT SidOfAccount(LPCWSTR account, DWORD form, std::wstring& sid) {
    if (form != QVFP_FORM_ACCOUNT) return E_INVALIDARG;
    if (!account) return E_POINTER;
    // Two passes: the first call has no buffers and fails by design, leaving the needed sizes in
    // cbSid and cchDomain. A cbSid still 0 means that the name did not resolve.
    DWORD cbSid = 0, cchDomain = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, account, nullptr, &cbSid, nullptr, &cchDomain, &use);
    if (cbSid == 0) return QVFP_E_NONE_MAPPED;
    std::vector<BYTE> binary(cbSid);
    // One more than asked, so that the vector has an element, and a usable pointer, even for a
    // length of 0.
    std::vector<wchar_t> domain(cchDomain + 1);
    if (!::LookupAccountNameW(nullptr, account, binary.data(), &cbSid, domain.data(), &cchDomain, &use))
        return QVFP_E_NONE_MAPPED;
    qv::unique_local_text text;
    if (!::ConvertSidToStringSidW(binary.data(), text.put())) return HRESULT_FROM_WIN32(::GetLastError());
    sid = text.get();
    return S_OK;
}

// Makes the token that stands for this SID in later calls, where CheckToken looks it up. The step
// and the insert share one Locked call, so two threads cannot get the same number. From a
// lastToken of 0 the next tokens are 0x101 and 0x202.
DWORD NewToken(const std::wstring& sid) {
    return State::Instance().Locked([&](Data& data) {
        data.lastToken = data.lastToken + 0x101;  // never 0
        data.tokens[data.lastToken].assign(sid.data(), sid.size());
        return data.lastToken;
    });
}

// The token's user must be the one the call names.
HRESULT CheckToken(DWORD token, const std::wstring& sid) {
    return State::Instance().Locked([&](Data& data) -> HRESULT {
        // An unknown token and a token of another user give the same error. A match leaves the
        // token in the table, so it can be presented again.
        const auto found = data.tokens.find(token);
        return found != data.tokens.end() && std::wstring_view(found->second) == sid ? S_OK : QVFP_E_NOT_AUTHENTICATED;
    });
}

// Compares with the one password set by QVFPStandInSetLogonAnswer or the environment, whoever the
// user is. hasLogonPassword keeps "none set" apart from an empty password: with none set, even an
// empty string is wrong.
HRESULT CheckPassword(LPCWSTR password) {
    if (!password) return E_POINTER;
    return State::Instance().Locked([&](Data& data) -> HRESULT {
        return data.hasLogonPassword && data.logonPassword == password ? S_OK : QVFP_E_WRONG_PASSWORD;
    });
}

// One secret for an authenticated user: the empty name is an authentication alone.
HRESULT ReadOne(const std::wstring& sid, LPCWSTR name, QVFP_BLOB& blob, QVFPCallRecord& r) {
    // Callers have already refused a null name. The blob keeps the 0 and null of the caller's
    // clearing step, and no block is allocated.
    if (!*name) return S_OK;
    return qvfp::ReadToBlob(sid, name, blob, r);
}

constexpr size_t kLongTail = 4 * 1024 * 1024;

// Starts from the default form and damages one field per case, so that each check of an opener can
// be tried alone. QVFP_ENVELOPE_GOOD and QVFP_ENVELOPE_LONG keep the form whole: the long one
// differs in its plaintext, not its layout.
qvstandin::EnvelopeForm FormOf(LONG envelope) {
    qvstandin::EnvelopeForm form;
    switch (envelope) {
    case QVFP_ENVELOPE_WRONG_MAGIC:
        form.magic = "QVOB";
        break;
    case QVFP_ENVELOPE_VERSION_5:
        form.version = 5;
        break;
    case QVFP_ENVELOPE_ONE_ELEMENT:
        form.payloadElements = 1;
        break;
    case QVFP_ENVELOPE_SHORT_IV:
        // Drops the last of the 8 bytes. EncipherText fills the gap in its register with 0, so the
        // ciphertext still belongs to the shortened IV.
        form.iv.resize(7);
        break;
    default:
        break;
    }
    return form;
}

// The protected text of the password in a block of the allocator.
HRESULT ProtectedText(LONG envelope, const std::wstring& password, LPWSTR* text) {
    std::vector<uint8_t> plain = qvstandin::PasswordBytes(password);
    if (envelope == QVFP_ENVELOPE_LONG) {
        // A NUL ends the password; what follows only makes the ciphertext long.
        plain.resize(plain.size() + sizeof(wchar_t), 0);
        // With a password of 3 characters the plaintext is 6 + 2 + 4,194,304 bytes, and Base64
        // makes it a third longer again.
        plain.resize(plain.size() + kLongTail, 0x5A);
    }
    const std::wstring base64 = qvstandin::MakeProtectedText(plain, FormOf(envelope));
    std::fill(plain.begin(), plain.end(), 0);
    if (base64.empty()) return E_FAIL;
    *text = static_cast<LPWSTR>(
        State::Instance().Allocate((base64.size() + 1) * sizeof(wchar_t), base64.c_str()));
    return *text ? S_OK : E_OUTOFMEMORY;
}

void RecordWindow(QVFPCallRecord& r, HWND parent, LPCWSTR caption, LPCWSTR text) noexcept {
    r.window = reinterpret_cast<UINT_PTR>(parent);
    qvfp::CopyText(r.caption, caption);
    qvfp::CopyText(r.text, text);
}

}  // namespace

extern "C" {

// Sets what QVFPStandInVerifyLogonOEMUser answers and the password CheckPassword compares with.
// The fields change within one Locked call, so a concurrent call cannot read them between two
// assignments. The range check relies on the constants of each group being consecutive.
HRESULT WINAPI QVFPStandInSetLogonAnswer(LONG answer, LONG envelope, LPCWSTR pszPassword) {
    if (answer < QVFP_LOGON_TOKEN || answer > QVFP_LOGON_NOT_IMPLEMENTED || envelope < QVFP_ENVELOPE_GOOD ||
        envelope > QVFP_ENVELOPE_LONG)
        return E_INVALIDARG;
    try {
        return State::Instance().Locked([&](Data& data) {
            data.logonAnswer = answer;
            data.logonEnvelope = envelope;
            // Null takes the password away; an empty string sets an empty one, which CheckPassword
            // then accepts.
            data.hasLogonPassword = pszPassword != nullptr;
            data.logonPassword = pszPassword ? pszPassword : L"";
            return S_OK;
        });
    } catch (...) {
        // Copying the password can throw, and no exception may cross the C interface.
        return E_OUTOFMEMORY;
    }
}

// Exported for QVSDApi.dll, whose QVSDVerifyUser is this.
HRESULT WINAPI QVFPStandInVerifyUser(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszUser,
                                   DWORD dwForm, DWORD* pdwToken) {
    // The pattern of the entry points below: the first lambda fills the log record from the raw
    // arguments, the second clears the outputs or is empty, the third does the work and gives the
    // result. The first two must cope with null outputs; the third turns them into E_POINTER.
    return Call(
        QVFP_ENTRY_SD_VERIFY_USER,
        [&](QVFPCallRecord& r) {
            RecordWindow(r, hWndParent, pszCaption, pszText);
            qvfp::RecordUser(r, pszUser, dwForm);
            if (!pdwToken) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (pdwToken) *pdwToken = 0;
        },
        [&](Entered& entered, QVFPCallRecord& r) -> HRESULT {
            if (!pdwToken) return E_POINTER;
            std::wstring sid;
            // One spelling per SID, so the token made below also matches a later call that writes
            // the same user differently.
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            hr = qvfp::VerifyUser(entered, r, hWndParent, pszCaption, pszText, sid);
            if (FAILED(hr)) return hr;
            *pdwToken = r.token = NewToken(sid);
            return S_OK;
        });
}

// Exported for QVSDApi.dll, whose QVSDVerifyLogonOEMUser is this.
HRESULT WINAPI QVFPStandInVerifyLogonOEMUser(HWND hWndParent, LPCWSTR pszCaption, LPCWSTR pszText, LPCWSTR pszAccount,
                                           DWORD dwForm, DWORD* pdwToken, LPWSTR* ppszProtected) {
    // Gives one of three answers: not implemented, a token for the account's SID, or the protected
    // password text. On success one output is filled and the other stays 0 or null from the
    // clearing step.
    return Call(
        QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER,
        [&](QVFPCallRecord& r) {
            RecordWindow(r, hWndParent, pszCaption, pszText);
            qvfp::RecordUser(r, pszAccount, dwForm);
            if (!pdwToken || !ppszProtected) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (pdwToken) *pdwToken = 0;
            if (ppszProtected) *ppszProtected = nullptr;
        },
        [&](Entered& entered, QVFPCallRecord& r) -> HRESULT {
            if (!pdwToken || !ppszProtected) return E_POINTER;
            LONG answer = QVFP_LOGON_TOKEN, envelope = QVFP_ENVELOPE_GOOD;
            std::wstring password;
            // Copied together before the user is verified, so a change of the settings in the
            // meantime does not touch this call.
            State::Instance().Locked([&](Data& data) {
                answer = data.logonAnswer;
                envelope = data.logonEnvelope;
                password.assign(data.logonPassword.data(), data.logonPassword.size());
                return S_OK;
            });
            // Stands before the account lookup, so even an unknown account gets E_NOTIMPL, and no
            // verification is run.
            if (answer == QVFP_LOGON_NOT_IMPLEMENTED) return E_NOTIMPL;
            std::wstring sid;
            HRESULT hr = SidOfAccount(pszAccount, dwForm, sid);
            if (FAILED(hr)) return hr;
            // The window shows the account as given.
            hr = qvfp::VerifyUser(entered, r, hWndParent, pszCaption, pszText, pszAccount);
            if (FAILED(hr)) return hr;
            if (answer == QVFP_LOGON_TOKEN) {
                *pdwToken = r.token = NewToken(sid);
                return S_OK;
            }
            // hasLogonPassword is not consulted here: with no password set, the text protects an
            // empty one.
            hr = ProtectedText(envelope, password, ppszProtected);
            std::fill(password.begin(), password.end(), L'\0');
            return hr;
        });
}

HRESULT WINAPI QVFPAuthenticate(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions, LPCWSTR pszSecretName,
                                QVFP_BLOB* pBlob) {
    // The checks run in the order pointers, user, token, store, so a malformed SID is reported
    // even when the token is wrong too. dwOptions goes into the record and does not change the
    // result.
    return Call(
        QVFP_ENTRY_AUTHENTICATE,
        [&](QVFPCallRecord& r) {
            r.token = dwToken;
            r.options = dwOptions;
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordName(r, pszSecretName);
            if (!pBlob) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (pBlob) *pBlob = QVFP_BLOB{0, nullptr};
        },
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pBlob || !pszSecretName) return E_POINTER;
            std::wstring sid;
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            hr = CheckToken(dwToken, sid);
            if (FAILED(hr)) return hr;
            return ReadOne(sid, pszSecretName, *pBlob, r);
        });
}

HRESULT WINAPI QVFPAuthenticateEx(DWORD dwToken, LPCWSTR pszUser, DWORD dwForm, DWORD dwOptions, DWORD dwCount,
                                  SecretBunchEntry* pEntries) {
    // S_OK means that the token was accepted, not that the secrets were read: FillBunch puts each
    // outcome into its entry's status, and the call succeeds even if every entry failed.
    return Call(
        QVFP_ENTRY_AUTHENTICATE_EX,
        [&](QVFPCallRecord& r) {
            r.token = dwToken;
            r.options = dwOptions;
            qvfp::RecordUser(r, pszUser, dwForm);
            // Has to see the entries before FillBunch overwrites status, size and data, or values
            // the caller left in them would go unnoticed.
            qvfp::RecordBunch(r, dwCount, pEntries);
        },
        [] {},
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pEntries) return E_POINTER;
            if (dwCount == 0) return E_INVALIDARG;
            std::wstring sid;
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            hr = CheckToken(dwToken, sid);
            if (FAILED(hr)) return hr;
            qvfp::FillBunch(sid, dwCount, pEntries, r);
            return S_OK;
        });
}

HRESULT WINAPI QVFPAuthenticateWithPassword(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword,
                                            LPCWSTR pszSecretName, QVFP_BLOB* pBlob) {
    // Works as QVFPAuthenticate does, with the password in place of the token. The password is
    // left out of the record, so it does not reach the call log.
    return Call(
        QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordName(r, pszSecretName);
            if (!pBlob) r.flags |= QVFP_CALL_NULL_OUT;
        },
        [&] {
            if (pBlob) *pBlob = QVFP_BLOB{0, nullptr};
        },
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pBlob || !pszSecretName) return E_POINTER;
            std::wstring sid;
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            hr = CheckPassword(pszPassword);
            if (FAILED(hr)) return hr;
            return ReadOne(sid, pszSecretName, *pBlob, r);
        });
}

HRESULT WINAPI QVFPAuthenticateWithPasswordEx(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszPassword, DWORD dwCount,
                                              SecretBunchEntry* pEntries) {
    // Nothing is cleared up front: when a check fails, the entries keep what the caller put in
    // them, because FillBunch is what resets them.
    return Call(
        QVFP_ENTRY_AUTHENTICATE_WITH_PASSWORD_EX,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordBunch(r, dwCount, pEntries);
        },
        [] {},
        [&](Entered&, QVFPCallRecord& r) -> HRESULT {
            if (!pEntries) return E_POINTER;
            if (dwCount == 0) return E_INVALIDARG;
            std::wstring sid;
            HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            hr = CheckPassword(pszPassword);
            if (FAILED(hr)) return hr;
            qvfp::FillBunch(sid, dwCount, pEntries, r);
            return S_OK;
        });
}

HRESULT WINAPI QVFPWriteSecretContent(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName, const QVFP_BLOB* pBlob,
                                      DWORD dwReserved) {
    return Call(
        QVFP_ENTRY_WRITE_SECRET_CONTENT,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordName(r, pszSecretName);
            // The record's count carries the reserved argument here, so the log shows a value that
            // was refused for not being 0.
            r.count = dwReserved;
            if (pBlob)
                r.size = pBlob->cbData;
            else
                r.flags |= QVFP_CALL_NULL_OUT;
        },
        [] {},
        [&](Entered&, QVFPCallRecord&) -> HRESULT {
            // A null pbData passes when cbData is 0, so an empty content needs no buffer.
            if (!pBlob || !pszSecretName || (pBlob->cbData != 0 && !pBlob->pbData)) return E_POINTER;
            if (dwReserved != 0) return E_INVALIDARG;
            std::wstring sid;
            const HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            return qvfp::StoreWrite(sid, pszSecretName, pBlob->pbData, pBlob->cbData);
        });
}

HRESULT WINAPI QVFPDeleteSecret(LPCWSTR pszUser, DWORD dwForm, LPCWSTR pszSecretName, DWORD dwReserved) {
    return Call(
        QVFP_ENTRY_DELETE_SECRET,
        [&](QVFPCallRecord& r) {
            qvfp::RecordUser(r, pszUser, dwForm);
            qvfp::RecordName(r, pszSecretName);
            r.count = dwReserved;
        },
        [] {},
        [&](Entered&, QVFPCallRecord&) -> HRESULT {
            if (!pszSecretName) return E_POINTER;
            if (dwReserved != 0) return E_INVALIDARG;
            std::wstring sid;
            const HRESULT hr = qvfp::CanonicalSid(pszUser, dwForm, sid);
            if (FAILED(hr)) return hr;
            // The canonical SID is the key on writing too, so a secret is found again however the
            // caller spells the user.
            return qvfp::StoreDelete(sid, pszSecretName);
        });
}

}  // extern "C"

// Both sides compile against one declaration.
static_assert(std::is_same_v<decltype(&QVFPAuthenticate), PFN_QVFPAuthenticate>);
static_assert(std::is_same_v<decltype(&QVFPAuthenticateEx), PFN_QVFPAuthenticateEx>);
static_assert(std::is_same_v<decltype(&QVFPAuthenticateWithPassword), PFN_QVFPAuthenticateWithPassword>);
static_assert(std::is_same_v<decltype(&QVFPAuthenticateWithPasswordEx), PFN_QVFPAuthenticateWithPasswordEx>);
static_assert(std::is_same_v<decltype(&QVFPWriteSecretContent), PFN_QVFPLegacyWriteSecretContent>);
static_assert(std::is_same_v<decltype(&QVFPDeleteSecret), PFN_QVFPLegacyDeleteSecret>);
// sd.cpp passes its arguments straight to these two exports and repeats their declarations by
// hand, so a changed signature has to change there as well.
static_assert(std::is_same_v<decltype(&QVFPStandInVerifyUser), PFN_QVSDVerifyUser>);
static_assert(std::is_same_v<decltype(&QVFPStandInVerifyLogonOEMUser), PFN_QVSDVerifyLogonOEMUser>);
