#include "state.h"

#include <lmcons.h>

namespace qvsi {

namespace {
constexpr LONG kMethods[] = {QVSI_LOGGED_IN_USER_NAME,    QVSI_AUTHENTICATE,        QVSI_REGISTER_APPLICATION,
                             QVSI_UNREGISTER_APPLICATION, QVSI_REGISTER_SECRET,     QVSI_AUTHENTICATE_SECRET,
                             QVSI_IS_SECRET_REGISTERED,   QVSI_LOGIN,               QVSI_VALIDATE};

int CompareNoCase(const std::wstring& a, const std::wstring& b) noexcept {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE);
}
}  // namespace

bool NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const noexcept {
    return CompareNoCase(a, b) == CSTR_LESS_THAN;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) noexcept { return CompareNoCase(a, b) == CSTR_EQUAL; }

bool WipedBytes::Equals(const BYTE* data, ULONG size) const noexcept {
    if (size != m_bytes.size()) return false;
    return size == 0 || (data && std::equal(m_bytes.begin(), m_bytes.end(), data));
}

namespace {
State* g_state = nullptr;
}  // namespace

State& State::Instance() {
    // Built on first use; not destroyed while the process ends (objects may still be
    // called then), only when the DLL is unloaded.
    static State* const state = g_state = new State();
    return *state;
}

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

void State::ResetLocked() {
    Data fresh;
    fresh.loggedIn = true;
    fresh.loggedInUser = AccountName();
    fresh.loginUser = fresh.loggedInUser;
    fresh.credentials = {QVSI_CREDENTIAL_PASSWORD};
    for (LONG method : kMethods) fresh.methods[method] = MethodRecord{};
    m_data = std::move(fresh);
}

void State::Reset() {
    {
        const ExclusiveLock lock(m_lock);
        ResetLocked();
        ++m_releaseGeneration;
    }
    ::WakeAllConditionVariable(&m_released);
}

void State::ReleaseHeld() {
    {
        const ExclusiveLock lock(m_lock);
        ++m_releaseGeneration;
    }
    ::WakeAllConditionVariable(&m_released);
}

Script State::Enter(LONG method, const QVStandInArguments& args) {
    const ExclusiveLock lock(m_lock);
    MethodRecord& record = m_data.methods[method];
    ++record.calls;
    record.called = true;
    record.last = args;
    Script taken;
    if (record.script.remaining != 0) {
        taken = record.script;
        if (record.script.remaining > 0 && --record.script.remaining == 0) record.script = Script{};
    }
    taken.generation = m_releaseGeneration;
    return taken;
}

void State::Hold(unsigned generation) {
    const ExclusiveLock lock(m_lock);
    // Bounded, so a test that forgets to release ends instead of hanging.
    const ULONGLONG deadline = ::GetTickCount64() + QVSI_HOLD_LIMIT_MS;
    while (m_releaseGeneration == generation) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) break;
        ::SleepConditionVariableSRW(&m_released, &m_lock, static_cast<DWORD>(deadline - now), 0);
    }
}

QVStandInArguments EmptyArguments() noexcept {
    QVStandInArguments args{};
    args.threadId = ::GetCurrentThreadId();
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    args.apartmentType = SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) ? static_cast<LONG>(type) : QVSI_NONE;
    args.nameType = QVSI_NONE;
    args.outVariantType = QVSI_NONE;
    return args;
}

void CopyText(WCHAR (&target)[QVSI_MAX_TEXT], const wchar_t* text) noexcept {
    target[0] = L'\0';
    if (!text) return;
    size_t i = 0;
    for (; i + 1 < QVSI_MAX_TEXT && text[i]; ++i) target[i] = text[i];
    target[i] = L'\0';
}

}  // namespace qvsi
