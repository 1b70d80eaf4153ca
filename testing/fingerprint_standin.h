// The fingerprint service stand-in (standins/fingerprint/) for tests: one generation
// loaded from its folder of the build tree, its presence marker set, and the stand-in
// steered through its control exports (standins/fingerprint/QVFPStandIn.h).
//
//   qvtest::FingerprintStandIn standIn;      // current generation: loads, marks, resets
//   ASSERT_TRUE(standIn.ok());
//   standIn.Script(QVFP_ENTRY_VERIFY_USER_UI, QVFP_OUTCOME_ACCEPT, S_OK, QVFP_EVERY_CALL);
//   ... the component calls the service ...
//   EXPECT_EQ(1, standIn.CallCount(QVFP_ENTRY_INIT));
//   EXPECT_EQ(QVFP_BLOCK_FREED_ZEROED, standIn.BlockState(block));
//
// The helper holds the generation's QVFPApi.dll (and its companion) loaded, so the
// component's load of the same file reaches the same state. One generation per process:
// a loaded QVFPApi.dll is handed out again by name, so a process that needs the other
// generation is a child with that folder on its PATH (PathWith). The marker is
// machine-wide and the secrets live in HKCU, both shared by the prefix's processes: a test
// executable that uses this must be REGISTRY-locked in CMake and derive its fixture from
// RegistrySandbox (which removes the marker keys; the secrets are removed here).
#pragma once
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/handle.h"
#include "standins/fingerprint/QVFPStandIn.h"

namespace qvtest {

// LegacyMinimal: the legacy generation without QVFPAuthenticateWithPassword(Ex) and
// QVSDVerifyLogonOEMUser, in a folder of its own.
enum class FpGeneration { Current, Legacy, LegacyMinimal };

// The generation's folder beside the test executables (bin\standins\fingerprint\<name>).
std::wstring FingerprintStandInFolder(FpGeneration generation = FpGeneration::Current);
// Its two libraries: QVFPApi.dll and the companion (QVFPApiUI.dll, or QVSDApi.dll).
const wchar_t* FingerprintCompanionName(FpGeneration generation);
// The presence marker's key under HKLM (current: SysComponents, legacy: RegComponents).
const wchar_t* FingerprintMarkerKey(FpGeneration generation);

// Which registry views get the marker. In a 64-bit prefix the 32-bit process's own view
// and the 64-bit view are two keys; a pure 32-bit prefix has one view, which both name.
enum MarkerViews : unsigned { kMarkerOwnView = 1, kMarker64View = 2, kMarkerBothViews = 3 };
// Sets CQVUsers in the views: a text by default (REG_SZ, empty counts as present), or the
// same bytes under another type.
void SetFingerprintMarker(FpGeneration generation, unsigned views = kMarkerBothViews, const std::wstring& text = L"",
                          DWORD type = REG_SZ);
// Removes CQVUsers of the generation from both views.
void RemoveFingerprintMarker(FpGeneration generation);

// Copies the generation's QVFPApi.dll (and its companion, unless told not to) into folder:
// for a service that lacks its UI library, or a second copy somewhere else. False when a
// copy failed.
bool CopyFingerprintStandIn(FpGeneration generation, const std::wstring& folder, bool companion = true);

// PATH for a child that should find the generation: its folder first, then the PATH of
// this process. Pass it to RunChildTest.
std::pair<std::wstring, std::wstring> PathWith(FpGeneration generation);

class FingerprintStandIn {
public:
    // Loads the generation's QVFPApi.dll and companion from its folder, resets the state,
    // removes every stored secret, and sets the marker in both views unless told not to.
    explicit FingerprintStandIn(FpGeneration generation = FpGeneration::Current, bool marker = true);
    // Resets the state (held calls go on), removes the secrets and the marker, unloads.
    ~FingerprintStandIn();
    FingerprintStandIn(const FingerprintStandIn&) = delete;
    FingerprintStandIn& operator=(const FingerprintStandIn&) = delete;

    // Sets the marker (both views) again: a RegistrySandbox fixture's SetUp removes what a
    // member set in its constructor.
    void Mark() const { SetFingerprintMarker(m_generation); }

    // Both libraries loaded from the folder and every control export found.
    bool ok() const { return m_loaded; }
    FpGeneration generation() const { return m_generation; }
    const std::wstring& folder() const { return m_folder; }
    HMODULE module() const { return m_api.get(); }
    HMODULE companion() const { return m_companion.get(); }

    // The control exports; see QVFPStandIn.h.
    HRESULT Reset() const;  // the state and the stored secrets
    HRESULT Script(LONG entry, LONG outcome, HRESULT hr = S_OK, LONG count = 1) const;
    HRESULT ScriptEntry(LONG index, HRESULT status, LONG count = 1) const;
    HRESULT SetCredentialBits(DWORD bits) const;
    // Legacy: what the maker's logon variant answers (QVFP_LOGON_*, QVFP_ENVELOPE_*) and
    // the password it hands out and the password entries accept; E_NOTIMPL elsewhere.
    HRESULT SetLogonAnswer(LONG answer, LONG envelope = QVFP_ENVELOPE_GOOD, const wchar_t* password = nullptr) const;
    HRESULT ReleaseHeld() const;
    LONG CallCount(LONG entry) const;
    // The calls the log still has, oldest first.
    std::vector<QVFPCallRecord> Log() const;
    // Their entry points, in order.
    std::vector<LONG> Calls() const;
    QVFPStatus Status() const;
    LONG BlockState(const void* block) const;
    LONG HandleState(UINT_PTR handle) const;
    // The stored content; nullopt when missing.
    std::optional<std::vector<BYTE>> ReadSecret(const std::wstring& sid, const wchar_t* name) const;
    HRESULT PutSecret(const std::wstring& sid, const wchar_t* name, const std::vector<BYTE>& content) const;
    HRESULT RemoveSecret(const std::wstring& sid, const wchar_t* name) const;
    HRESULT ClearSecrets() const;
    // Waits (bounded) until the entry point was called at least count times.
    bool WaitForCalls(LONG entry, LONG count, DWORD timeoutMs = 10000) const;

    // An export of QVFPApi.dll (an entry point, or a control export the wrappers leave out).
    template <class F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m_api.get(), name)));
    }
    // An export of the companion library.
    template <class F>
    F CompanionExport(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m_companion.get(), name)));
    }

private:
    struct Exports;

    FpGeneration m_generation;
    std::wstring m_folder;
    bool m_marker;
    qv::unique_hmodule m_api;
    qv::unique_hmodule m_companion;
    std::unique_ptr<Exports> m_exports;
    bool m_loaded = false;
};

}  // namespace qvtest
