#include "state.h"

#include <lmcons.h>

namespace qvsi {

volatile UINT_PTR g_faultAddress = QVSI_FAULT_ADDRESS;

namespace {
constexpr LONG kMethods[] = {QVSI_LOGGED_IN_USER_NAME,    QVSI_AUTHENTICATE,        QVSI_REGISTER_APPLICATION,
                             QVSI_UNREGISTER_APPLICATION, QVSI_REGISTER_SECRET,     QVSI_AUTHENTICATE_SECRET,
                             QVSI_IS_SECRET_REGISTERED,   QVSI_LOGIN,               QVSI_VALIDATE,
                             QVSI_RELEASE,                QVSI_VERIFIER_RELEASE,    QVSI_CREATE,
                             QVSI_VERIFIER_CREATE};

// Lengths are passed, so a null inside a name is compared too. Ordering and equality both rest on
// this one comparison and thus agree on which names are the same.
int CompareNoCase(const std::wstring& a, const std::wstring& b) noexcept {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE);
}
}  // namespace

bool EqualNoCase(const std::wstring& a, const std::wstring& b) noexcept { return CompareNoCase(a, b) == CSTR_EQUAL; }

namespace {
State* g_state = nullptr;
}  // namespace

State& State::Instance() {
    // Built on first use; not destroyed while the process ends (objects may still be
    // called then), only when the DLL is unloaded.
    static State* const state = g_state = new State();
    return *state;
}

// Deleting null is harmless when the state was never built. Instance keeps its own static pointer,
// which isn't cleared here, so it must not be called afterwards.
void State::FreeAtUnload() noexcept {
    delete g_state;
    g_state = nullptr;
}

State::State() { ResetLocked(); }

std::wstring State::AccountName() {
    wchar_t name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    if (!::GetUserNameW(name, &size)) return L"User";
    return name;
}

bool State::IsMethod(LONG method) noexcept {
    for (LONG known : kMethods) {
        if (known == method) return true;
    }
    return false;
}

// The caller holds m_lock, except the constructor, whose object no other thread can reach yet. The
// new data is built aside and moved in last, so an allocation failure leaves the old data whole.
void State::ResetLocked() {
    Data fresh;
    fresh.loggedIn = true;
    fresh.loggedInUser = AccountName();
    fresh.loginUser = fresh.loggedInUser;
    fresh.credentials = {QVSI_CREDENTIAL_PASSWORD};
    for (LONG method : kMethods) fresh.methods[method] = MethodRecord{};
    m_data = std::move(fresh);
}

HRESULT State::Reset() {
    HRESULT hr = S_OK;
    {
        const ExclusiveLock lock(m_lock);
        ResetLocked();
        hr = StoreClear();
    }
    m_gate.Release();
    return hr;
}

void State::ReleaseHeld() { m_gate.Release(); }

Script State::Enter(LONG method, const QVStandInArguments& args) {
    const ExclusiveLock lock(m_lock);
    MethodRecord& record = m_data.methods[method];
    ++record.calls;
    record.called = true;
    record.last = args;
    Script taken;
    if (record.script.remaining != 0) {
        taken = record.script;
        // With remaining 2, two calls get the script and the second clears it; the third gets the
        // default. A negative count is never lowered.
        if (record.script.remaining > 0 && --record.script.remaining == 0) record.script = Script{};
    }
    taken.generation = m_gate.Generation();
    return taken;
}

void State::Hold(unsigned generation) { m_gate.Wait(generation, QVSI_HOLD_LIMIT_MS); }

QVStandInArguments EmptyArguments() noexcept {
    QVStandInArguments args{};
    args.threadId = ::GetCurrentThreadId();
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // On a thread where COM isn't initialised the query fails and QVSI_NONE is recorded. The
    // qualifier is required by the call but not kept.
    args.apartmentType = SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) ? static_cast<LONG>(type) : QVSI_NONE;
    args.nameType = QVSI_NONE;
    args.outVariantType = QVSI_NONE;
    return args;
}

}  // namespace qvsi
