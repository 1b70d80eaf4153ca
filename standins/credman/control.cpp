// The control exports that tests use to set up and read back the stand-in's state.
#include <windows.h>

#include <string>
#include <vector>

#include "QVCredManStandIn.h"
#include "objects.h"
#include "state.h"

namespace {

using qvsi::Data;
using qvsi::State;

using qvstandin::Guarded;

// Null becomes an empty string, so for the functions below a null name and an empty name mean the
// same application or secret.
std::wstring Text(LPCWSTR text) { return text ? std::wstring(text) : std::wstring(); }

// Relies on the outcome numbers running without a gap from DEFAULT (0) to FAULT (6); an outcome
// added after FAULT needs the upper bound moved.
bool IsOutcome(LONG outcome) noexcept { return outcome >= QVSI_OUTCOME_DEFAULT && outcome <= QVSI_OUTCOME_FAULT; }

}  // namespace

extern "C" {

HRESULT WINAPI QVStandInReset(void) {
    return Guarded([] { return State::Instance().Reset(); });
}

HRESULT WINAPI QVStandInSetLoggedInUser(LPCWSTR pszUser) {
    return Guarded([&] {
        // Copied before the lock is taken: if memory runs out the state is unchanged, and inside
        // the lock the text is only moved.
        std::wstring user = Text(pszUser);
        return State::Instance().Locked([&](Data& data) {
            // The flag tells null from empty: null means nobody is logged in, while an empty
            // string logs in a user with an empty name.
            data.loggedIn = pszUser != nullptr;
            data.loggedInUser = std::move(user);
            return S_OK;
        });
    });
}

HRESULT WINAPI QVStandInSetLoginUser(LPCWSTR pszUser) {
    return Guarded([&] {
        // The account name is resolved now and stored as text, not looked up at each Login.
        std::wstring user = pszUser ? std::wstring(pszUser) : State::AccountName();
        return State::Instance().Locked([&](Data& data) {
            data.loginUser = std::move(user);
            return S_OK;
        });
    });
}

HRESULT WINAPI QVStandInSetCredentials(const LPCWSTR* ppszIds, ULONG cIds) {
    return Guarded([&] {
        std::vector<std::wstring> ids;
        if (ppszIds) {
            // A null element does not end the list; it becomes an empty identifier.
            for (ULONG i = 0; i < cIds; ++i) ids.push_back(Text(ppszIds[i]));
        }
        return State::Instance().Locked([&](Data& data) {
            // Keeps a null list apart from an empty one, since the ids vector has no elements in
            // both cases.
            data.credentialsEmpty = ppszIds == nullptr;
            data.credentials = std::move(ids);
            return S_OK;
        });
    });
}

HRESULT WINAPI QVStandInScript(LONG method, LONG outcome, HRESULT hr, LONG count) {
    // The method number is checked before it is used as an index into data.methods. Counts below
    // -1 have no meaning and are refused.
    if (!State::IsMethod(method) || !IsOutcome(outcome) || count < QVSI_EVERY_CALL) return E_INVALIDARG;
    return Guarded([&] {
        return State::Instance().Locked([&](Data& data) {
            qvsi::Script& script = data.methods[method].script;
            // Cleared first, so count 0 or outcome DEFAULT needs no branch of its own. With FAIL
            // and count 2, remaining starts at 2; with QVSI_EVERY_CALL it is -1.
            script = qvsi::Script{};
            if (count != 0 && outcome != QVSI_OUTCOME_DEFAULT) {
                script.outcome = outcome;
                script.hr = hr;
                script.remaining = count;
            }
            return S_OK;
        });
    });
}

LONG WINAPI QVStandInCallCount(LONG method) {
    if (!State::IsMethod(method)) return -1;
    return State::Instance().Locked([&](Data& data) { return data.methods[method].calls; });
}

HRESULT WINAPI QVStandInLastArguments(LONG method, QVStandInArguments* pArgs) {
    if (!State::IsMethod(method) || !pArgs) return E_INVALIDARG;
    return State::Instance().Locked([&](Data& data) {
        const qvsi::MethodRecord& record = data.methods[method];
        *pArgs = record.called ? record.last : QVStandInArguments{};
        return record.called ? S_OK : S_FALSE;
    });
}

HRESULT WINAPI QVStandInReleaseHeld(void) {
    return Guarded([] {
        State::Instance().ReleaseHeld();
        return S_OK;
    });
}

BOOL WINAPI QVStandInIsApplicationRegistered(LPCWSTR pszApplication) {
    BOOL registered = FALSE;
    Guarded([&] {
        const std::wstring name = Text(pszApplication);
        registered = State::Instance().Locked([&](Data&) { return qvsi::StoreIsApplicationRegistered(name) == S_OK; });
        return S_OK;
    });
    return registered;
}

HRESULT WINAPI QVStandInReadSecret(LPCWSTR pszApplication, LPCWSTR pszName, BYTE* pbContent, ULONG* pcbContent) {
    if (!pcbContent) return E_POINTER;
    return Guarded([&] {
        const std::wstring application = Text(pszApplication), name = Text(pszName);
        return State::Instance().Locked([&](Data&) -> HRESULT {
            qvsi::Secret secret;
            const HRESULT found = qvsi::StoreReadSecret(application, name, secret);
            if (FAILED(found)) return found;
            const std::vector<BYTE>& content = secret.content.bytes();
            const ULONG room = *pcbContent;
            *pcbContent = static_cast<ULONG>(content.size());
            if (!pbContent || room < content.size()) return content.empty() ? S_OK : HRESULT_FROM_WIN32(ERROR_MORE_DATA);
            if (!content.empty()) ::CopyMemory(pbContent, content.data(), content.size());
            return S_OK;
        });
    });
}

HRESULT WINAPI QVStandInPutSecret(LPCWSTR pszApplication, LPCWSTR pszName, const BYTE* pbKey, ULONG cbKey,
                                  const BYTE* pbContent, ULONG cbContent) {
    if ((cbKey != 0 && !pbKey) || (cbContent != 0 && !pbContent)) return E_POINTER;
    return Guarded([&] {
        qvsi::Secret secret{qvsi::WipedBytes(pbKey, cbKey), qvsi::WipedBytes(pbContent, cbContent)};
        const std::wstring application = Text(pszApplication), name = Text(pszName);
        return State::Instance().Locked([&](Data&) {
            const HRESULT registered = qvsi::StoreRegisterApplication(application);
            return FAILED(registered) ? registered : qvsi::StorePutSecret(application, name, secret);
        });
    });
}

LONG WINAPI QVStandInObjectCount(void) { return qvsi::ObjectCount(); }

}  // extern "C"
