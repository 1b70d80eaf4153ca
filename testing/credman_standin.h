// The credential-manager stand-in (QVCredManStandIn.dll, standins/credman/) for tests:
// registered while a CredManStandIn lives, and steered through its control exports.
//
//   qvtest::CredManStandIn standIn;          // registers, resets
//   ASSERT_TRUE(standIn.ok());
//   standIn.Script(QVSI_VALIDATE, QVSI_OUTCOME_CANCEL);
//   ... the component calls the credential manager ...
//   EXPECT_EQ(1, standIn.CallCount(QVSI_VALIDATE));
//   EXPECT_EQ(0x10000, standIn.LastArguments(QVSI_VALIDATE).flags);
//
// The registration is machine-wide in the prefix (HKLM\Software\Classes, 32-bit view),
// so a test executable that uses this must be REGISTRY-locked in CMake
// (qv_gtest(... REGISTRY ...)) and depend on the stand-in's target (add_dependencies(<exe>
// QVCredManStandIn)); qv_testing already builds after it. The registry sandbox deletes
// only the Quorvant keys; the class keys are removed here.
//
// The stand-in's applications and secrets are per user, in the registry (every process
// sees them; Reset empties them); its scripts and counts are per process and last while
// the DLL is loaded; this object holds it loaded, so the component's CoCreateInstance
// (same path) reaches the same scripts. Method numbers, outcomes and the arguments record are those of
// standins/credman/QVCredManStandIn.h.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/handle.h"
#include "standins/credman/QVCredManStandIn.h"

namespace qvtest {

// The application name under which the component registers with the credential manager.
constexpr wchar_t kCredManApplication[] = L"Quorvant_Corvel";

class CredManStandIn {
public:
    // Loads QVCredManStandIn.dll from the folder of the test executable, registers it
    // (its DllRegisterServer) and resets its state. ok() tells whether all of it worked.
    CredManStandIn();
    // Resets the state (held calls go on), unregisters and unloads.
    ~CredManStandIn();
    CredManStandIn(const CredManStandIn&) = delete;
    CredManStandIn& operator=(const CredManStandIn&) = delete;

    // Loaded, every control export found, and registered.
    bool ok() const { return m_loaded && SUCCEEDED(m_registerResult); }
    // What DllRegisterServer returned (E_FAIL when the DLL did not load).
    HRESULT registerResult() const { return m_registerResult; }
    HMODULE module() const { return m_module.get(); }

    // The control exports; see QVCredManStandIn.h.
    HRESULT Reset() const;
    HRESULT SetLoggedInUser(const wchar_t* user) const;  // null: nobody
    HRESULT SetLoginUser(const wchar_t* user) const;     // null: the Windows account
    HRESULT SetCredentials(const std::vector<std::wstring>& ids) const;
    HRESULT SetNoCredentials() const;  // Authenticate replies VT_EMPTY
    HRESULT Script(LONG method, LONG outcome, HRESULT hr = S_OK, LONG count = 1) const;
    LONG CallCount(LONG method) const;
    // The last call's arguments; all zero when the method was not called.
    QVStandInArguments LastArguments(LONG method) const;
    HRESULT ReleaseHeld() const;
    bool IsApplicationRegistered(const wchar_t* application = kCredManApplication) const;
    // The stored content, whatever key it has; nullopt when missing.
    std::optional<std::vector<BYTE>> ReadSecret(const wchar_t* name,
                                                const wchar_t* application = kCredManApplication) const;
    HRESULT PutSecret(const wchar_t* name, const std::vector<BYTE>& key, const std::vector<BYTE>& content,
                      const wchar_t* application = kCredManApplication) const;
    LONG ObjectCount() const;
    // Waits (bounded) until the method was called at least count times.
    bool WaitForCalls(LONG method, LONG count, DWORD timeoutMs = 10000) const;

    // A raw control export, for what the wrappers above do not cover.
    template <class F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(m_module.get(), name)));
    }

private:
    struct Exports;
    const Exports& exports() const;
    static Exports& Table();

    qv::unique_hmodule m_module;
    bool m_loaded = false;
    HRESULT m_registerResult = E_FAIL;
};

// The stand-in's file beside the test executables.
std::wstring CredManStandInPath();
// The user logged in at the stand-in after a reset: the Windows account of the process.
std::wstring CredManDefaultUser();
// Deletes the stand-in's class keys without loading it: for tests that need the
// credential manager absent after an earlier process left it registered.
void RemoveCredManStandInRegistration();

}  // namespace qvtest
