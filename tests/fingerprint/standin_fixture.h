// The fixture of the end-to-end fingerprint tests: a generation's stand-in (the current
// one unless Generation() says otherwise) loaded and marked, its folder on this process's PATH (where the component looks for
// it), QVStoreMan.dll loaded as an application loads it, and one secret manager that the
// stand-in serves. Verifications are accepted without the window unless a test says so.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/component.h"
#include "testing/fake_logon.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/contract/contract_tables.h"
#include "tests/fingerprint/credman_presence.h"

namespace qvtest {

// The folder first on this process's PATH while the object lives.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& folder) {
        const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
        m_saved.resize(n);
        if (n) ::GetEnvironmentVariableW(L"PATH", &m_saved[0], n);
        if (!m_saved.empty()) m_saved.pop_back();  // the NUL
        ::SetEnvironmentVariableW(L"PATH", (folder + L";" + m_saved).c_str());
    }
    ~ScopedPath() { ::SetEnvironmentVariableW(L"PATH", m_saved.c_str()); }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::wstring m_saved;
};

// The entry points that verify the user in a generation.
inline std::vector<LONG> VerificationEntries(FpGeneration generation) {
    if (generation == FpGeneration::Current) return {QVFP_ENTRY_VERIFY_USER_UI};
    if (generation == FpGeneration::Legacy) return {QVFP_ENTRY_SD_VERIFY_USER, QVFP_ENTRY_SD_VERIFY_LOGON_OEM_USER};
    return {QVFP_ENTRY_SD_VERIFY_USER};
}

class FpStandInTest : public RegistrySandbox {
protected:
    virtual FpGeneration Generation() const { return FpGeneration::Current; }
    // Every verification of the generation answers so from now on.
    void ScriptVerifications(LONG outcome, HRESULT hr = S_OK) const {
        for (LONG entry : VerificationEntries(Generation()))
            ASSERT_EQ(S_OK, standIn->Script(entry, outcome, hr, QVFP_EVERY_CALL));
    }
    // Calls of the generation's verifications so far.
    LONG Verifications() const {
        LONG calls = 0;
        for (LONG entry : VerificationEntries(Generation())) calls += standIn->CallCount(entry);
        return calls;
    }
    void SetUp() override {
        RegistrySandbox::SetUp();
        UnregisterCredManStandIn();
        standIn = std::make_unique<FingerprintStandIn>(Generation());
        ASSERT_TRUE(standIn->ok());
        path = std::make_unique<ScopedPath>(standIn->folder());
        ScriptVerifications(QVFP_OUTCOME_ACCEPT);
        component = std::make_unique<Component>();
        ASSERT_NE(nullptr, component->module());
        object = component->Create();
        ASSERT_NE(nullptr, object);
        ASSERT_EQ(1, standIn->Status().initCount) << "not the fingerprint back-end";
        sid = CurrentUserSid();
    }
    void TearDown() override {
        if (object) object->Release();
        object = nullptr;
        component.reset();
        path.reset();
        standIn.reset();
        RegistrySandbox::TearDown();
    }

    std::unique_ptr<FingerprintStandIn> standIn;
    std::unique_ptr<ScopedPath> path;
    std::unique_ptr<Component> component;
    ISecretMan* object = nullptr;
    std::wstring sid;
};

// The shared contract's driver on the fixture: the stand-in's verifications are the proof,
// which grants the fingerprint credential by default in both generations; both check the
// names of a bunch read before it.
class FpContractDriver : public FpStandInTest, public virtual ContractDriver {
protected:
    // A verification nobody expected answers with this, and fails the row.
    static constexpr HRESULT kUnexpectedProof = static_cast<HRESULT>(0x8BADF00D);

    ISecretMan* Object() override { return object; }
    const std::wstring& Sid() override { return sid; }
    void Clear() override { ASSERT_EQ(S_OK, standIn->ClearSecrets()); }
    HRESULT Call(Proof proof, const std::function<HRESULT()>& call) override {
        const LONG outcome = proof == Proof::kAccept   ? QVFP_OUTCOME_ACCEPT
                             : proof == Proof::kCancel ? QVFP_OUTCOME_CANCEL
                                                       : QVFP_OUTCOME_FAIL;
        ScriptVerifications(outcome, kUnexpectedProof);
        const LONG before = Verifications();
        const HRESULT hr = call();
        if (proof == Proof::kNone) {
            EXPECT_EQ(before, Verifications()) << "a verification came unasked";
        }
        ScriptVerifications(QVFP_OUTCOME_ACCEPT);
        return hr;
    }
    DWORD AcceptedFlags() override { return QV_AUTH_FINGERPRINT; }
    bool NamesCheckedFirst() override { return true; }
    long ProofsAsked() override { return Verifications(); }
};

}  // namespace qvtest
