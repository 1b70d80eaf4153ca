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

#include "fingerprint/fingerprint_service.h"
#include "store/secret_store.h"
#include "testing/component.h"
#include "testing/fake_logon.h"
#include "testing/files.h"
#include "testing/fingerprint_standin.h"
#include "testing/registry_sandbox.h"
#include "tests/contract/contract_tables.h"
#include "tests/fingerprint/credman_presence.h"
#include "winpwd/secretman_win.h"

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

// A new secret manager of the component (count 1 through *ppObject) that the QVFPApi.dll
// of the folder serves.
inline ::testing::AssertionResult CreateServedFrom(const Component& component, const std::wstring& folder,
                                                   ISecretMan** ppObject) {
    HRESULT hr = E_FAIL;
    *ppObject = component.Create(&hr);
    if (!*ppObject) return ::testing::AssertionFailure() << "no secret manager: 0x" << std::hex << hr;
    const HMODULE service = ::GetModuleHandleW(L"QVFPApi.dll");
    if (!service) return ::testing::AssertionFailure() << "no fingerprint back-end";
    const std::wstring file = ModuleFile(service);
    if (file != folder + L"\\QVFPApi.dll")
        return ::testing::AssertionFailure() << "served by " << std::string(file.begin(), file.end());
    return ::testing::AssertionSuccess();
}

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

    // The bytes the Windows-password store keeps for the name (its ciphertext as stored);
    // empty when there is no such value.
    static std::vector<BYTE> StoredBytes(const wchar_t* name) {
        const std::wstring key = std::wstring(qv::kStoreKeyPath) + L"\\" + qv::kWinPwdSubKey;
        const std::wstring value = std::wstring(qv::kSecretValuePrefix) + name;
        DWORD cb = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &cb) !=
            ERROR_SUCCESS)
            return {};
        std::vector<BYTE> bytes(cb);
        if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), RRF_RT_REG_BINARY, nullptr, bytes.data(),
                           &cb) != ERROR_SUCCESS)
            return {};
        bytes.resize(cb);
        return bytes;
    }

    // DoesSecretExist with the SID of someone else while the caller's own store holds the
    // secret: the store stays as it was byte for byte, nothing is written for that SID at
    // the service, no verification is asked for, and the answer is the service's own for
    // that SID. The caller's own SID, last, moves the secret (the table's control).
    void OtherUsersGetTheServicesAnswer() {
        const auto exists = standIn->Export<PFN_QVFPDoesSecretExist>("QVFPDoesSecretExist");
        ASSERT_NE(nullptr, exists);
        const std::wstring system = L"S-1-5-18";
        const std::wstring unknown = L"S-1-5-21-1-2-3-1001";
        const std::wstring longer = sid + L"-1";  // the caller's, one sub-authority more
        struct Row {
            const char* what;
            std::wstring user;
            bool theirsAtService;  // the service holds a secret of that name for that user
            HRESULT serviceFails;  // S_OK: it answers as usual
        } rows[] = {
            {"an unknown user, nothing at the service", unknown, false, S_OK},
            {"an unknown user with a secret at the service", unknown, true, S_OK},
            {"the system account", system, false, S_OK},
            {"the system account with a secret at the service", system, true, S_OK},
            {"the caller's SID and one sub-authority more", longer, false, S_OK},
            {"the service fails for that user", unknown, false, E_ACCESSDENIED},
            {"a text that is no SID", L"S-1-5-21-x", false, S_OK},
        };
        qv::CSecretManWin win;
        ASSERT_EQ(S_OK, win.WriteSecretContent(nullptr, nullptr, nullptr, sid.c_str(), L"Old", 3,
                                               reinterpret_cast<const BYTE*>("old")));
        const std::vector<BYTE> stored = StoredBytes(L"Old");
        ASSERT_FALSE(stored.empty());
        const std::vector<BYTE> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            ASSERT_EQ(S_OK, standIn->ClearSecrets());
            if (row.theirsAtService) {
                ASSERT_EQ(S_OK, standIn->PutSecret(row.user, L"Old", theirs));
            }
            if (FAILED(row.serviceFails)) {
                ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_FAIL, row.serviceFails,
                                                QVFP_EVERY_CALL));
            }
            const HRESULT serviceSays = exists(row.user.c_str(), QVFP_FORM_SID, L"Old");
            const LONG verifications = Verifications();
            const LONG writes = standIn->CallCount(QVFP_ENTRY_WRITE_SECRET_CONTENT);
            EXPECT_EQ(serviceSays, object->DoesSecretExist(row.user.c_str(), L"Old"));
            EXPECT_EQ(stored, StoredBytes(L"Old")) << "the caller's store changed";
            EXPECT_EQ(verifications, Verifications());
            EXPECT_EQ(writes, standIn->CallCount(QVFP_ENTRY_WRITE_SECRET_CONTENT));
            const auto atService = standIn->ReadSecret(row.user, L"Old");
            if (row.theirsAtService) {
                ASSERT_TRUE(atService);
                EXPECT_EQ(theirs, *atService);
            } else {
                EXPECT_FALSE(atService) << "the caller's secret went to that user";
            }
            EXPECT_FALSE(standIn->ReadSecret(sid, L"Old"));
            ASSERT_EQ(S_OK, standIn->Script(QVFP_ENTRY_DOES_SECRET_EXIST, QVFP_OUTCOME_DEFAULT, S_OK, 0));
        }
        SCOPED_TRACE("the caller's own SID");
        ASSERT_EQ(S_OK, standIn->ClearSecrets());
        EXPECT_EQ(QV_S_SECRET_EXISTS, object->DoesSecretExist(sid.c_str(), L"Old"));
        EXPECT_TRUE(StoredBytes(L"Old").empty());
        const auto moved = standIn->ReadSecret(sid, L"Old");
        ASSERT_TRUE(moved);
        EXPECT_EQ("old", std::string(moved->begin(), moved->end()));
    }

    // The generation's read of one secret after the verification.
    LONG ReadEntry() const {
        return Generation() == FpGeneration::Current ? QVFP_ENTRY_READ_SECRET_CONTENT : QVFP_ENTRY_AUTHENTICATE;
    }

    // The service's read answers success without doing the work: the caller gets an empty
    // secret with a buffer all the same, the component's own, which FreeSecretContent keeps
    // from the service; a size without a buffer is a failure that writes nothing. A stored
    // empty secret is the control: the service's own empty block.
    void EmptyReadsGiveABuffer() {
        const bool current = Generation() == FpGeneration::Current;
        struct Row {
            const char* what;
            bool scripted;   // the read answers hr and does nothing
            HRESULT hr;      // the service's answer
            HRESULT expected;
        } rows[] = {
            {"a stored empty secret", false, S_OK, S_OK},
            {"S_OK without a buffer", true, S_OK, S_OK},
            // The legacy generation hands on the service's success code as it came.
            {"S_FALSE without a buffer", true, S_FALSE, current ? S_OK : S_FALSE},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            ASSERT_EQ(S_OK, standIn->Reset());  // the secrets too
            ASSERT_EQ(S_OK, standIn->PutSecret(sid, L"Empty", {}));
            ScriptVerifications(QVFP_OUTCOME_ACCEPT);
            if (row.scripted) {
                ASSERT_EQ(S_OK, standIn->Script(ReadEntry(), QVFP_OUTCOME_FAIL, row.hr, 1));
            }
            DWORD cb = 0xBD;
            BYTE* pb = nullptr;
            DWORD flags = 0xBD;
            EXPECT_EQ(row.expected, object->AuthenticateAndGetSecretContent(nullptr, nullptr, nullptr, sid.c_str(), 0,
                                                                            L"Empty", &cb, &pb, &flags));
            EXPECT_EQ(1, standIn->CallCount(ReadEntry()));
            EXPECT_EQ(0u, cb);
            ASSERT_NE(nullptr, pb) << "an empty secret gives a buffer all the same";
            EXPECT_EQ(QV_AUTH_FINGERPRINT, flags);
            object->FreeSecretContent(pb);
            const QVFPStatus status = standIn->Status();
            EXPECT_EQ(0, status.badFrees) << "the service got a buffer it never handed out";
            EXPECT_EQ(0, status.liveBlocks);
        }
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
