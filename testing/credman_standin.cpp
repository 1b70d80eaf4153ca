#include "testing/credman_standin.h"

#include <lmcons.h>

#include "testing/files.h"
#include "testing/wait.h"

namespace qvtest {

namespace {

using ResetFn = HRESULT(WINAPI*)();
using SetUserFn = HRESULT(WINAPI*)(LPCWSTR);
using SetCredentialsFn = HRESULT(WINAPI*)(const LPCWSTR*, ULONG);
using ScriptFn = HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG);
using CallCountFn = LONG(WINAPI*)(LONG);
using LastArgumentsFn = HRESULT(WINAPI*)(LONG, QVStandInArguments*);
using IsRegisteredFn = BOOL(WINAPI*)(LPCWSTR);
using ReadSecretFn = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, BYTE*, ULONG*);
using PutSecretFn = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, const BYTE*, ULONG, const BYTE*, ULONG);
using CountFn = LONG(WINAPI*)();
using ServerFn = HRESULT(WINAPI*)();

template <class F>
F Find(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

struct CredManStandIn::Exports {
    ResetFn reset = nullptr;
    SetUserFn setLoggedInUser = nullptr;
    SetUserFn setLoginUser = nullptr;
    SetCredentialsFn setCredentials = nullptr;
    ScriptFn script = nullptr;
    CallCountFn callCount = nullptr;
    LastArgumentsFn lastArguments = nullptr;
    ResetFn releaseHeld = nullptr;
    IsRegisteredFn isApplicationRegistered = nullptr;
    ReadSecretFn readSecret = nullptr;
    PutSecretFn putSecret = nullptr;
    CountFn objectCount = nullptr;
    ServerFn registerServer = nullptr;
    ServerFn unregisterServer = nullptr;

    // Fills the whole table before judging it, so one missing export leaves the other pointers
    // set. The false result keeps m_loaded false, and that keeps the methods away from a partly
    // filled table.
    bool Load(HMODULE module) {
        reset = Find<ResetFn>(module, "QVStandInReset");
        setLoggedInUser = Find<SetUserFn>(module, "QVStandInSetLoggedInUser");
        setLoginUser = Find<SetUserFn>(module, "QVStandInSetLoginUser");
        setCredentials = Find<SetCredentialsFn>(module, "QVStandInSetCredentials");
        script = Find<ScriptFn>(module, "QVStandInScript");
        callCount = Find<CallCountFn>(module, "QVStandInCallCount");
        lastArguments = Find<LastArgumentsFn>(module, "QVStandInLastArguments");
        releaseHeld = Find<ResetFn>(module, "QVStandInReleaseHeld");
        isApplicationRegistered = Find<IsRegisteredFn>(module, "QVStandInIsApplicationRegistered");
        readSecret = Find<ReadSecretFn>(module, "QVStandInReadSecret");
        putSecret = Find<PutSecretFn>(module, "QVStandInPutSecret");
        objectCount = Find<CountFn>(module, "QVStandInObjectCount");
        registerServer = Find<ServerFn>(module, "DllRegisterServer");
        unregisterServer = Find<ServerFn>(module, "DllUnregisterServer");
        return reset && setLoggedInUser && setLoginUser && setCredentials && script && callCount && lastArguments &&
               releaseHeld && isApplicationRegistered && readSecret && putSecret && objectCount && registerServer &&
               unregisterServer;
    }
};

// One table for the process: the DLL is loaded once, whatever the number of helpers.
const CredManStandIn::Exports& CredManStandIn::exports() const { return Table(); }

// A function-local static is built on first use, so the table is ready even for a helper
// constructed during static initialisation. Each constructor fills it again.
CredManStandIn::Exports& CredManStandIn::Table() {
    static Exports table;
    return table;
}

std::wstring CredManStandInPath() { return ExeFolder() + L"\\QVCredManStandIn.dll"; }

std::wstring CredManDefaultUser() {
    // UNLEN does not count the terminator, hence the extra character in both the buffer and the
    // size passed in.
    wchar_t name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    return ::GetUserNameW(name, &size) ? std::wstring(name) : std::wstring(L"User");
}

void RemoveCredManStandInRegistration() {
    const wchar_t* classes[] = {L"{EC81FC55-B513-4645-9633-2978EC264F33}", L"{9D4E9CBE-0F6C-4D49-BD04-3A0BF8371800}"};
    // The 32-bit and 64-bit views can hold separate copies of a class key, so each is opened and
    // swept by itself. A view whose CLSID key cannot be opened with full access is skipped.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        qv::unique_hkey clsid;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID", 0, KEY_ALL_ACCESS | view, clsid.put()) !=
            ERROR_SUCCESS)
            continue;
        // Results are ignored because a key that is already absent is the wanted state.
        for (const wchar_t* name : classes) {
            ::RegDeleteTreeW(clsid.get(), name);
            ::RegDeleteKeyExW(clsid.get(), name, view, 0);
        }
    }
}

// A failed load leaves m_registerResult at E_FAIL. A failed registration still leaves m_loaded
// true: ok() is false, yet the control methods work and the destructor still unregisters.
CredManStandIn::CredManStandIn() {
    m_module.reset(::LoadLibraryW(CredManStandInPath().c_str()));
    if (!m_module) return;
    m_loaded = Table().Load(m_module.get());
    if (!m_loaded) return;
    m_registerResult = Table().registerServer();
    Table().reset();
}

// Without a complete load nothing was registered, so the registry is left alone. The module is a
// member and is released after this body, which keeps the exports callable here.
CredManStandIn::~CredManStandIn() {
    if (!m_loaded) return;
    Table().reset();
    Table().unregisterServer();
    // Keys a failed unregistration left, and those of the other view.
    RemoveCredManStandInRegistration();
}

HRESULT CredManStandIn::Reset() const { return m_loaded ? exports().reset() : E_FAIL; }
HRESULT CredManStandIn::SetLoggedInUser(const wchar_t* user) const {
    return m_loaded ? exports().setLoggedInUser(user) : E_FAIL;
}
HRESULT CredManStandIn::SetLoginUser(const wchar_t* user) const {
    return m_loaded ? exports().setLoginUser(user) : E_FAIL;
}
HRESULT CredManStandIn::SetCredentials(const std::vector<std::wstring>& ids) const {
    if (!m_loaded) return E_FAIL;
    // These pointers borrow from ids and last only for this call. Two identifiers give an array of
    // two pointers and a count of 2.
    std::vector<LPCWSTR> texts;
    for (const std::wstring& id : ids) texts.push_back(id.c_str());
    // A non-null pointer also for no identifiers: that is the empty array.
    static const LPCWSTR kNone = nullptr;
    // data() of an empty vector may be null, and a null array is what SetNoCredentials passes for
    // a different reply.
    return exports().setCredentials(texts.empty() ? &kNone : texts.data(), static_cast<ULONG>(texts.size()));
}
HRESULT CredManStandIn::SetNoCredentials() const { return m_loaded ? exports().setCredentials(nullptr, 0) : E_FAIL; }
HRESULT CredManStandIn::Script(LONG method, LONG outcome, HRESULT hr, LONG count) const {
    return m_loaded ? exports().script(method, outcome, hr, count) : E_FAIL;
}
LONG CredManStandIn::CallCount(LONG method) const { return m_loaded ? exports().callCount(method) : -1; }
QVStandInArguments CredManStandIn::LastArguments(LONG method) const {
    QVStandInArguments args{};
    if (m_loaded) exports().lastArguments(method, &args);
    return args;
}
HRESULT CredManStandIn::ReleaseHeld() const { return m_loaded ? exports().releaseHeld() : E_FAIL; }
// False means either not registered or not loaded; check ok() first where the difference matters.
bool CredManStandIn::IsApplicationRegistered(const wchar_t* application) const {
    return m_loaded && exports().isApplicationRegistered(application) != FALSE;
}
std::optional<std::vector<BYTE>> CredManStandIn::ReadSecret(const wchar_t* name, const wchar_t* application) const {
    if (!m_loaded) return std::nullopt;
    ULONG size = 0;
    // The first call passes no buffer and asks for the size alone. Success and ERROR_MORE_DATA
    // both count as an answer; another failure is reported as a missing secret. The export takes
    // the application before the name, the reverse of this method's order.
    HRESULT hr = exports().readSecret(application, name, nullptr, &size);
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) return std::nullopt;
    std::vector<BYTE> content(size);
    hr = exports().readSecret(application, name, content.data(), &size);
    if (FAILED(hr)) return std::nullopt;
    // Cut to the size the second call reported, in case it is smaller than the first answer.
    content.resize(size);
    return content;
}
HRESULT CredManStandIn::PutSecret(const wchar_t* name, const std::vector<BYTE>& key,
                                  const std::vector<BYTE>& content, const wchar_t* application) const {
    if (!m_loaded) return E_FAIL;
    return exports().putSecret(application, name, key.data(), static_cast<ULONG>(key.size()), content.data(),
                               static_cast<ULONG>(content.size()));
}
LONG CredManStandIn::ObjectCount() const { return m_loaded ? exports().objectCount() : -1; }
bool CredManStandIn::WaitForCalls(LONG method, LONG count, DWORD timeoutMs) const {
    // Compares with >= because further calls may arrive between two checks; an exact match could
    // be missed.
    return WaitUntil([&] { return CallCount(method) >= count; }, timeoutMs);
}

}  // namespace qvtest
