#include "state.h"

#include <lmcons.h>

#include <chrono>

namespace qvsi {

volatile UINT_PTR g_faultAddress = QVSI_FAULT_ADDRESS;

namespace {
constexpr LONG kMethods[] = {QVSI_LOGGED_IN_USER_NAME,    QVSI_AUTHENTICATE,        QVSI_REGISTER_APPLICATION,
                             QVSI_UNREGISTER_APPLICATION, QVSI_REGISTER_SECRET,     QVSI_AUTHENTICATE_SECRET,
                             QVSI_IS_SECRET_REGISTERED,   QVSI_LOGIN,               QVSI_VALIDATE,
                             QVSI_RELEASE,                QVSI_VERIFIER_RELEASE,    QVSI_CREATE,
                             QVSI_VERIFIER_CREATE};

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

State& State::Instance() {
    // Built on first use and never destroyed: objects may still be called while the
    // process ends.
    static State* state = new State();
    return *state;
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
        std::lock_guard<std::mutex> lock(m_mutex);
        ResetLocked();
        ++m_releaseGeneration;
    }
    m_released.notify_all();
}

void State::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releaseGeneration;
    }
    m_released.notify_all();
}

Script State::Enter(LONG method, const QVStandInArguments& args) {
    std::lock_guard<std::mutex> lock(m_mutex);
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
    std::unique_lock<std::mutex> lock(m_mutex);
    // Bounded, so a test that forgets to release ends instead of hanging.
    m_released.wait_for(lock, std::chrono::milliseconds(QVSI_HOLD_LIMIT_MS),
                        [&] { return m_releaseGeneration != generation; });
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
