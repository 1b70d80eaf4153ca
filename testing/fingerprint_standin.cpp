/*
 * Loads one generation of a replacement fingerprint library with its companion DLL, and lets tests
 * script its answers and inspect what was called. The constructor loads both modules, resolves the
 * control exports into Exports and only then marks the object as loaded; the methods that call an
 * export check that mark first and otherwise return a failure or neutral value. The scripts, log
 * and secrets live inside the library, not in this object, so Reset runs at both ends of its
 * lifetime. The free functions also serve tests without such an object: they place the registry
 * marker, copy the DLLs or build a PATH.
 */
#include "testing/fingerprint_standin.h"

#include "testing/files.h"
#include "testing/registry_sandbox.h"
#include "testing/wait.h"

namespace qvtest {

namespace {

using ResetFn = HRESULT(WINAPI*)();
using ScriptFn = HRESULT(WINAPI*)(LONG, LONG, HRESULT, LONG);
using ScriptEntryFn = HRESULT(WINAPI*)(LONG, HRESULT, LONG);
using SetBitsFn = HRESULT(WINAPI*)(DWORD);
using CountFn = LONG(WINAPI*)(LONG);
using LogSizeFn = LONG(WINAPI*)();
using LogEntryFn = HRESULT(WINAPI*)(LONG, QVFPCallRecord*);
using StatusFn = HRESULT(WINAPI*)(QVFPStatus*);
using BlockStateFn = LONG(WINAPI*)(const void*);
using HandleStateFn = LONG(WINAPI*)(UINT_PTR);
using ReadSecretFn = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, BYTE*, DWORD*);
using PutSecretFn = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, const BYTE*, DWORD);
using SetLogonAnswerFn = HRESULT(WINAPI*)(LONG, LONG, LPCWSTR);

// GetProcAddress returns an untyped address, so the compiler cannot check F against the export.
// The signature and the WINAPI convention in the aliases above must match the library exactly; on
// 32-bit x86 a mismatch would unbalance the stack. A missing export gives null.
template <class F>
F Find(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

constexpr wchar_t kMarkerValue[] = L"CQVUsers";

// The library loaded under the name already, from another folder: another generation.
bool OtherGenerationLoaded(const std::wstring& folder) {
    // Looked up by base name, because Windows resolves the companion's import of QVFPApi.dll to a
    // module already loaded under that name. A second generation in the same process would thus be
    // mixed with the first.
    HMODULE loaded = ::GetModuleHandleW(L"QVFPApi.dll");
    if (!loaded) return false;
    const std::wstring file = ModuleFile(loaded);
    const std::wstring expected = folder + L"\\QVFPApi.dll";
    // Compares the full paths ignoring case, as Windows file names do. The same file loaded
    // earlier is therefore accepted, and loading it again only adds a reference.
    return ::CompareStringOrdinal(file.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL;
}

}  // namespace

// Pointers into the loaded library, usable only while the module stays loaded.
struct FingerprintStandIn::Exports {
    ResetFn reset = nullptr;
    ScriptFn script = nullptr;
    ScriptEntryFn scriptEntry = nullptr;
    SetBitsFn setCredentialBits = nullptr;
    ResetFn releaseHeld = nullptr;
    CountFn callCount = nullptr;
    LogSizeFn logSize = nullptr;
    LogEntryFn logEntry = nullptr;
    StatusFn status = nullptr;
    BlockStateFn blockState = nullptr;
    HandleStateFn handleState = nullptr;
    ReadSecretFn readSecret = nullptr;
    PutSecretFn putSecret = nullptr;
    ResetFn clearSecrets = nullptr;
    SetLogonAnswerFn setLogonAnswer = nullptr;  // legacy only

    bool Load(HMODULE module) {
        // Left out of the check below, so a library without this export still loads;
        // SetLogonAnswer then returns E_NOTIMPL.
        setLogonAnswer = Find<SetLogonAnswerFn>(module, "QVFPStandInSetLogonAnswer");
        reset = Find<ResetFn>(module, "QVFPStandInReset");
        script = Find<ScriptFn>(module, "QVFPStandInScript");
        scriptEntry = Find<ScriptEntryFn>(module, "QVFPStandInScriptEntry");
        setCredentialBits = Find<SetBitsFn>(module, "QVFPStandInSetCredentialBits");
        releaseHeld = Find<ResetFn>(module, "QVFPStandInReleaseHeld");
        callCount = Find<CountFn>(module, "QVFPStandInCallCount");
        logSize = Find<LogSizeFn>(module, "QVFPStandInLogSize");
        logEntry = Find<LogEntryFn>(module, "QVFPStandInLogEntry");
        status = Find<StatusFn>(module, "QVFPStandInGetStatus");
        blockState = Find<BlockStateFn>(module, "QVFPStandInBlockState");
        handleState = Find<HandleStateFn>(module, "QVFPStandInHandleState");
        readSecret = Find<ReadSecretFn>(module, "QVFPStandInReadSecret");
        putSecret = Find<PutSecretFn>(module, "QVFPStandInPutSecret");
        clearSecrets = Find<ResetFn>(module, "QVFPStandInClearSecrets");
        // A single missing export fails the whole load, which is why the callers need to test only
        // m_loaded and not each pointer.
        return reset && script && scriptEntry && setCredentialBits && releaseHeld && callCount && logSize && logEntry &&
               status && blockState && handleState && readSecret && putSecret && clearSecrets;
    }
};

std::wstring FingerprintStandInFolder(FpGeneration generation) {
    return ExeFolder() + L"\\standins\\fingerprint\\" +
           (generation == FpGeneration::Current  ? L"current"
            : generation == FpGeneration::Legacy ? L"legacy"
                                                 : L"legacy_minimal");
}

const wchar_t* FingerprintCompanionName(FpGeneration generation) {
    // Legacy and its minimal variant share the older companion name; the marker key below is split
    // the same way.
    return generation == FpGeneration::Current ? L"QVFPApiUI.dll" : L"QVSDApi.dll";
}

const wchar_t* FingerprintMarkerKey(FpGeneration generation) {
    return generation == FpGeneration::Current ? L"SOFTWARE\\Quorvant\\Core\\SysComponents"
                                               : L"SOFTWARE\\Quorvant\\Core\\RegComponents";
}

void SetFingerprintMarker(FpGeneration generation, unsigned views, const std::wstring& text, DWORD type) {
    // views is a bit mask: each set bit writes the marker to one registry view, and both bits
    // write it twice. Under WOW64, keys below HKLM\SOFTWARE are kept separately for 32-bit and
    // 64-bit programs, so one write would not be seen by both.
    for (const auto& [flag, view] : {std::pair{kMarkerOwnView, KEY_WOW64_32KEY}, {kMarker64View, KEY_WOW64_64KEY}}) {
        if ((views & flag) == 0) continue;
        qv::unique_hkey key;
        LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, FingerprintMarkerKey(generation), 0, nullptr, 0,
                                    KEY_SET_VALUE | view, nullptr, key.put(), nullptr);
        // The value is written only if the key could be opened or created, and rc carries the
        // first failure of the two steps to the check. EXPECT_EQ does not stop the test, so the
        // other view is still attempted.
        if (rc == ERROR_SUCCESS) rc = SetTextValue(key.get(), kMarkerValue, text, type);
        EXPECT_EQ(ERROR_SUCCESS, rc) << "marker in view " << std::hex << view;
    }
}

void RemoveFingerprintMarker(FpGeneration generation) {
    // Clears both views whatever was written, and deletes just the value; the key stays. A missing
    // key or value is passed over, so calling this without a marker does no harm.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        qv::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, FingerprintMarkerKey(generation), 0, KEY_SET_VALUE | view,
                            key.put()) == ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), kMarkerValue);
    }
}

bool CopyFingerprintStandIn(FpGeneration generation, const std::wstring& folder, bool companion) {
    const std::wstring from = FingerprintStandInFolder(generation) + L"\\";
    // FALSE lets CopyFileW overwrite, so a folder can be switched from one generation to another.
    bool ok = ::CopyFileW((from + L"QVFPApi.dll").c_str(), (folder + L"\\QVFPApi.dll").c_str(), FALSE) != FALSE;
    if (companion) {
        const std::wstring name = FingerprintCompanionName(generation);
        // The copy stands before && ok, so it is attempted even if the first one failed, while the
        // result still reports either failure.
        ok = ::CopyFileW((from + name).c_str(), (folder + L"\\" + name).c_str(), FALSE) != FALSE && ok;
    }
    return ok;
}

std::pair<std::wstring, std::wstring> PathWith(FpGeneration generation) {
    // 32767 characters is the Windows limit for an environment variable, terminator included.
    std::wstring path(32767, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    // GetEnvironmentVariableW returns 0 for a missing variable and the needed size when the buffer
    // is too small; both end as an empty string here.
    path.resize(length < path.size() ? length : 0);
    // The library's folder goes first so that it wins the DLL search among the PATH entries:
    // C:\Windows becomes <folder>;C:\Windows. With an empty PATH no separator is added, as it
    // would leave an empty entry.
    return {L"PATH", FingerprintStandInFolder(generation) + (path.empty() ? L"" : L";" + path)};
}

FingerprintStandIn::FingerprintStandIn(FpGeneration generation, bool marker)
    : m_generation(generation), m_folder(FingerprintStandInFolder(generation)), m_marker(marker),
      m_exports(std::make_unique<Exports>()) {
    // Each early return leaves m_loaded false: the object exists, but its methods report failure
    // and no marker is set.
    if (OtherGenerationLoaded(m_folder)) return;
    // QVFPApi.dll first: the companion imports it.
    m_api.reset(::LoadLibraryW((m_folder + L"\\QVFPApi.dll").c_str()));
    if (!m_api) return;
    m_companion.reset(::LoadLibraryW((m_folder + L"\\" + FingerprintCompanionName(generation)).c_str()));
    if (!m_companion || !m_exports->Load(m_api.get())) return;
    // Must precede Reset, which refuses to work on an object not marked as loaded. The reset
    // itself matters when the library was already in the process and still holds an earlier user's
    // state.
    m_loaded = true;
    Reset();
    if (m_marker) SetFingerprintMarker(generation);
}

FingerprintStandIn::~FingerprintStandIn() {
    // Runs even if loading failed, so a requested marker does not outlast the object.
    if (m_marker) RemoveFingerprintMarker(m_generation);
    if (!m_loaded) return;
    Reset();
}

HRESULT FingerprintStandIn::Reset() const {
    if (!m_loaded) return E_FAIL;
    const HRESULT hr = m_exports->reset();
    // Secrets are cleared even if the first reset fails; the earlier error is the one returned.
    const HRESULT cleared = m_exports->clearSecrets();
    return FAILED(hr) ? hr : cleared;
}
HRESULT FingerprintStandIn::Script(LONG entry, LONG outcome, HRESULT hr, LONG count) const {
    return m_loaded ? m_exports->script(entry, outcome, hr, count) : E_FAIL;
}
HRESULT FingerprintStandIn::ScriptEntry(LONG index, HRESULT status, LONG count) const {
    return m_loaded ? m_exports->scriptEntry(index, status, count) : E_FAIL;
}
HRESULT FingerprintStandIn::SetCredentialBits(DWORD bits) const {
    return m_loaded ? m_exports->setCredentialBits(bits) : E_FAIL;
}
HRESULT FingerprintStandIn::SetLogonAnswer(LONG answer, LONG envelope, const wchar_t* password) const {
    if (!m_loaded) return E_FAIL;
    return m_exports->setLogonAnswer ? m_exports->setLogonAnswer(answer, envelope, password) : E_NOTIMPL;
}
HRESULT FingerprintStandIn::ReleaseHeld() const { return m_loaded ? m_exports->releaseHeld() : E_FAIL; }
LONG FingerprintStandIn::CallCount(LONG entry) const { return m_loaded ? m_exports->callCount(entry) : -1; }

std::vector<QVFPCallRecord> FingerprintStandIn::Log() const {
    std::vector<QVFPCallRecord> log;
    if (!m_loaded) return log;
    const LONG size = m_exports->logSize();
    // Starts at the oldest entry among the last QVFP_LOG_LIMIT: if the log size exceeds the limit
    // by 3, reading begins at index 3. Entries the library does not return with S_OK are skipped,
    // so the result can be shorter than expected.
    for (LONG i = size > QVFP_LOG_LIMIT ? size - QVFP_LOG_LIMIT : 0; i < size; ++i) {
        QVFPCallRecord record{};
        if (m_exports->logEntry(i, &record) == S_OK) log.push_back(record);
    }
    return log;
}

std::vector<LONG> FingerprintStandIn::Calls() const {
    std::vector<LONG> calls;
    // Goes through Log and so covers the same last entries; CallCount asks the library for its own
    // count instead.
    for (const QVFPCallRecord& record : Log()) calls.push_back(record.entry);
    return calls;
}

QVFPStatus FingerprintStandIn::Status() const {
    // Zeroed first, so an unloaded library gives an all-zero status.
    QVFPStatus status{};
    if (m_loaded) m_exports->status(&status);
    return status;
}
LONG FingerprintStandIn::BlockState(const void* block) const {
    return m_loaded ? m_exports->blockState(block) : QVFP_BLOCK_UNKNOWN;
}
LONG FingerprintStandIn::HandleState(UINT_PTR handle) const { return m_loaded ? m_exports->handleState(handle) : 0; }

std::optional<std::vector<BYTE>> FingerprintStandIn::ReadSecret(const std::wstring& sid, const wchar_t* name) const {
    if (!m_loaded) return std::nullopt;
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size; ERROR_MORE_DATA is an expected
    // answer to that, not a failure.
    HRESULT hr = m_exports->readSecret(sid.c_str(), name, nullptr, &size);
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) return std::nullopt;
    std::vector<BYTE> content(size);
    hr = m_exports->readSecret(sid.c_str(), name, content.data(), &size);
    if (FAILED(hr)) return std::nullopt;
    // Trims to the size reported by the second call. An empty secret comes back as an empty
    // vector, and nullopt means that it could not be read.
    content.resize(size);
    return content;
}
HRESULT FingerprintStandIn::PutSecret(const std::wstring& sid, const wchar_t* name,
                                      const std::vector<BYTE>& content) const {
    if (!m_loaded) return E_FAIL;
    // A non-null address also for an empty content: null deletes.
    static const BYTE kNothing = 0;
    return m_exports->putSecret(sid.c_str(), name, content.empty() ? &kNothing : content.data(),
                                static_cast<DWORD>(content.size()));
}
HRESULT FingerprintStandIn::RemoveSecret(const std::wstring& sid, const wchar_t* name) const {
    return m_loaded ? m_exports->putSecret(sid.c_str(), name, nullptr, 0) : E_FAIL;
}
HRESULT FingerprintStandIn::ClearSecrets() const { return m_loaded ? m_exports->clearSecrets() : E_FAIL; }
bool FingerprintStandIn::WaitForCalls(LONG entry, LONG count, DWORD timeoutMs) const {
    // An unloaded library counts as -1, so a wait for one or more calls cannot be met by it. The
    // test is >=, because further calls may arrive between two polls.
    return WaitUntil([&] { return CallCount(entry) >= count; }, timeoutMs);
}

}  // namespace qvtest
